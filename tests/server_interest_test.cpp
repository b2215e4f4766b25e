// Liked and hated items and what is computed from them: end-to-end cases,
// and a differential test of the indexed computations against the
// definitions evaluated over the whole registry.
#include <algorithm>
#include <map>
#include <random>

#include "support/test_client.h"

namespace {

// Wraps each interest request in a send-and-expect pair, so a test reads as a question to the
// server and its decoded answer. The state under test lives in the server's registry, which the
// tests fill through real logins and messages.
class InterestTest : public ServerTest {
 protected:
  // Settles before returning, so the server has taken in these likes and hates before the next
  // user logs in or a request is made.
  TestClient& user(std::string_view name, std::vector<std::string> likes,
                   std::vector<std::string> hates = {}) {
    TestClient& c = login(name);
    for (const auto& t : likes) c.send(UAddThingILike(t));
    for (const auto& t : hates) c.send(UAddThingIHate(t));
    settle();
    return c;
  }
  IntMap recommendations(TestClient& c) {
    c.send_code(codes::GetRecommendations);
    return expect<SGetRecommendations>(c)->recommendations;
  }
  IntMap similar(TestClient& c) {
    c.send_code(codes::SimilarUsers);
    return expect<SSimilarUsers>(c)->users;
  }
  IntMap global(TestClient& c) {
    c.send_code(codes::GlobalRecommendations);
    return expect<SGetGlobalRecommendations>(c)->recommendations;
  }
  // The reply names the item it answers for, and that is checked here on each call, so an answer
  // for another item fails even when its counts happen to match.
  IntMap item_recommendations(TestClient& c, std::string_view item) {
    c.send(UGetItemRecommendations(item));
    auto m = expect<SGetItemRecommendations>(c);
    EXPECT_EQ(m->item, item);
    return m->recommendations;
  }
  // Sorted because callers compare with a list in name order; the order the server sends is not
  // part of what is tested.
  std::vector<std::string> item_users(TestClient& c, std::string_view item) {
    c.send(UItemSimilarUsers(item));
    auto m = expect<SItemSimilarUsers>(c);
    EXPECT_EQ(m->item, item);
    std::sort(m->users.begin(), m->users.end());
    return m->users;
  }
};

// One shared like gives u a weight of 1, which is added to everything u likes. That includes x,
// although the asker already likes it.
TEST_F(InterestTest, SharedLikesRecommendEverythingTheOtherLikes) {
  TestClient& a = user("a", {"x"});
  user("u", {"x", "y"});
  EXPECT_EQ(recommendations(a), (IntMap{{"x", 1}, {"y", 1}}));
  EXPECT_EQ(similar(a), (IntMap{{"u", 1}}));
}

// For x the like raises the weight to 1 and the hate takes it back to 0, and a user of weight 0
// appears in neither answer.
TEST_F(InterestTest, AnOpposingOpinionOnTheSameItemCancels) {
  TestClient& a = user("a", {"x"});
  user("u", {"x"}, {"x"});
  EXPECT_TRUE(recommendations(a).empty());
  EXPECT_TRUE(similar(a).empty());
}

// The shared hate of z gives u weight 1, but the weight is spread over u's likes alone, so y
// appears and z does not.
TEST_F(InterestTest, SharedHatesRecommendLikesOnly) {
  TestClient& a = user("a", {}, {"z"});
  user("u", {"y"}, {"z"});
  EXPECT_EQ(recommendations(a), (IntMap{{"y", 1}}));
}

TEST_F(InterestTest, TheWeightFollowsTheAskersOwnOrder) {
  TestClient& a = user("a", {"p", "q"});
  user("u", {"q"}, {"p"});
  // Visiting p first skips its subtraction (the weight is still 0) and q
  // then gives 1; visiting q first gives 1 that p takes back.
  const std::string first = *server->get_user("a")->liked_things.begin();
  // The set's iteration order is read from the server rather than assumed, so the test holds
  // whichever item comes first.
  const int expected = first == "p" ? 1 : 0;
  if (expected) {
    EXPECT_EQ(similar(a), (IntMap{{"u", 1}}));
    EXPECT_EQ(recommendations(a), (IntMap{{"q", 1}}));
  } else {
    EXPECT_TRUE(similar(a).empty());
    EXPECT_TRUE(recommendations(a).empty());
  }
}

// u3 both likes and hates x: it is left out of the counts, so w is missing and x stays at 2, yet
// it is still listed among the item's users. An item nobody likes gives empty answers.
TEST_F(InterestTest, ItemRecommendationsCountTheOtherLikersWhoDoNotHate) {
  TestClient& a = user("a", {"x"});
  user("u1", {"x", "y"});
  user("u2", {"x", "y"});
  user("u3", {"x", "w"}, {"x"});
  EXPECT_EQ(item_recommendations(a, "x"), (IntMap{{"x", 2}, {"y", 2}}));
  EXPECT_EQ(item_users(a, "x"), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_TRUE(item_recommendations(a, "nothing").empty());
  EXPECT_TRUE(item_users(a, "nothing").empty());
}

// The global count for x is 2, from a and b. c's hate takes nothing off it, and for a it leaves c
// at weight 0, so c is not similar.
TEST_F(InterestTest, TheAskerCountsOnlyInTheGlobalRecommendations) {
  TestClient& a = user("a", {"x", "y"});
  user("b", {"x"});
  user("c", {}, {"x"});
  EXPECT_EQ(similar(a), (IntMap{{"b", 1}}));
  EXPECT_EQ(recommendations(a), (IntMap{{"x", 1}}));
  EXPECT_EQ(item_users(a, "x"), std::vector<std::string>{"b"});
  EXPECT_EQ(item_recommendations(a, "x"), (IntMap{{"x", 1}}));
  EXPECT_EQ(global(a), (IntMap{{"x", 2}, {"y", 1}}));
}

// Adding x twice stores it once, so a single removal clears it; the same goes for the hates.
// Removing an item that was never added changes nothing.
TEST_F(InterestTest, UpdatesAreSetOperationsAndNeverAnswered) {
  TestClient& a = user("a", {"x", "x", "X"});
  a.send(URemoveThingILike("x"));
  a.send(URemoveThingILike("never"));
  a.send(UAddThingIHate("x"));
  a.send(UAddThingIHate("x"));
  a.send(URemoveThingIHate("x"));
  expect_nothing(a);
  User* u = server->get_user("a");
  EXPECT_FALSE(u->likes("x"));
  EXPECT_TRUE(u->likes("X"));  // letter case makes another item
  EXPECT_FALSE(u->hates("x"));
  EXPECT_EQ(global(a), (IntMap{{"X", 1}}));
}

TEST_F(InterestTest, AnEmptyItemIsAnItemLikeAnyOther) {
  TestClient& a = login("a");
  a.send_code(codes::AddThingILike);  // the item is missing: the empty string
  TestClient& b = user("b", {""});
  EXPECT_EQ(global(b), (IntMap{{"", 2}}));
  EXPECT_EQ(item_users(b, ""), std::vector<std::string>{"a"});
}

TEST_F(InterestTest, AUserWhoLeavesStopsCountingAtOnce) {
  TestClient& a = user("a", {"x"});
  TestClient& u = user("u", {"x", "y"});
  EXPECT_EQ(global(a), (IntMap{{"x", 2}, {"y", 1}}));
  u.close();
  // The server has to process the disconnect before the next requests, or u could still be counted
  // in them.
  settle();
  EXPECT_TRUE(recommendations(a).empty());
  EXPECT_TRUE(similar(a).empty());
  EXPECT_TRUE(item_users(a, "x").empty());
  EXPECT_EQ(global(a), (IntMap{{"x", 1}}));
  // Logging in again starts with empty sets.
  TestClient& again = login("u");
  EXPECT_EQ(global(again), (IntMap{{"x", 1}}));
}

TEST_F(InterestTest, AnEndedButRegisteredUserStillCounts) {
  TestClient& a = user("a", {"x"});
  user("u", {"x", "y"});
  // Ends the user without removing it from the registry, so its likes go on counting until the
  // name logs in again.
  server->get_user("u")->exit();
  EXPECT_EQ(similar(a), (IntMap{{"u", 1}}));
  // Replaced by a new login of the same name, the old sets stop counting.
  login("u");
  EXPECT_TRUE(similar(a).empty());
}

// --- The differential test ---

class InterestDifferential : public InterestTest {
 protected:
  // The definitions over the whole registry, the asker's items visited in
  // the asker's own set order.
  static int64_t weight(User& a, User& u) {
    int64_t w = 0;
    for (const std::string& t : a.liked_things) {
      if (u.likes(t)) ++w;
      // The like is tested before the hate, so an item u both likes and hates goes 0, 1, 0. The
      // other way round the hate would be skipped at 0 and the item would leave 1.
      if (u.hates(t) && w > 0) --w;
    }
    // Goes on from the weight the likes left, so the order of the two loops matters: a 1 from a
    // shared like is cancelled here when u likes something the asker hates. With this loop first,
    // that subtraction would be lost at 0.
    for (const std::string& t : a.hated_things) {
      if (u.hates(t)) ++w;
      if (u.likes(t) && w > 0) --w;
    }
    return w;
  }
  // Weights add up across users: if one of weight 2 and one of weight 1 both like y, y gets 3.
  IntMap ref_recommendations(User& a) {
    IntMap out;
    for (User* u : server->users()) {
      if (u == &a) continue;
      const int64_t w = weight(a, *u);
      if (w > 0)
        for (const std::string& t : u->liked_things) out[t] += static_cast<int32_t>(w);
    }
    return out;
  }
  IntMap ref_similar(User& a) {
    IntMap out;
    for (User* u : server->users()) {
      if (u == &a) continue;
      const int64_t w = weight(a, *u);
      if (w > 0) out[u->name] = static_cast<int32_t>(w);
    }
    return out;
  }
  // No weight is involved: each other user who likes the item without hating it adds 1 to
  // everything it likes, the item itself included.
  IntMap ref_item_recommendations(User& a, const std::string& item) {
    IntMap out;
    for (User* u : server->users())
      if (u != &a && u->likes(item) && !u->hates(item))
        for (const std::string& t : u->liked_things) ++out[t];
    return out;
  }
  std::vector<std::string> ref_item_users(User& a, const std::string& item) {
    std::vector<std::string> out;
    for (User* u : server->users())
      if (u != &a && u->likes(item)) out.push_back(u->name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nobody is left out, not even the asker, and hates play no part.
  IntMap ref_global() {
    IntMap out;
    for (User* u : server->users())
      for (const std::string& t : u->liked_things) ++out[t];
    return out;
  }
};

TEST_F(InterestDifferential, TheIndexesAgreeWithTheDefinitions) {
  // The fixed seed makes a failing step repeatable with the same standard library; the
  // distribution's mapping may differ between libraries.
  std::mt19937 rng(777);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  const std::vector<std::string> items = {"p", "q", "r", "s", "t", "u"};
  // The distribution includes both bounds, hence n - 1; n must not be 0, or the subtraction wraps.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::map<std::string, TestClient*> online;
  int order_dependent = 0;

  for (int step = 0; step < 250; ++step) {
    const std::string name = names[pick(names.size())];
    const std::string item = items[pick(items.size())];
    auto it = online.find(name);
    // A name that is offline spends the step on logging in and skips the comparisons below.
    if (it == online.end()) {
      online[name] = &login(name);
      continue;
    }
    TestClient& c = *it->second;
    // Of the 12 outcomes 5 add an item, 2 remove one, 1 disconnects, 1 ends the user and 3 (9 to
    // 11) send requests, so the sets tend to fill up and overlap.
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
        c.send(UAddThingILike(item));
        break;
      case 3:
      case 4:
        c.send(UAddThingIHate(item));
        break;
      case 5:
        c.send(URemoveThingILike(item));
        break;
      case 6:
        c.send(URemoveThingIHate(item));
        break;
      case 7:
        c.close();
        // Forgetting the client makes the next pick of this name a fresh login.
        online.erase(it);
        break;
      case 8:  // ended by an administrator: still registered, still counted
        server->get_user(name)->exit();
        drain(c);
        c.send(ULogin(name, "pw", 1));  // the same connection comes back
        // Clears the login's replies, so that a later request on this connection reads its own
        // answer. The map entry stays valid because the client is the same.
        drain(c);
        break;
      default:  // a request over the wire, compared with the definition
      {
        // Requests change no sets, so once the server is settled all five answers can be compared
        // with the same registry.
        settle();
        User& a = *server->get_user(name);
        EXPECT_EQ(recommendations(c), ref_recommendations(a)) << "step " << step;
        EXPECT_EQ(similar(c), ref_similar(a)) << "step " << step;
        EXPECT_EQ(item_recommendations(c, item), ref_item_recommendations(a, item));
        EXPECT_EQ(item_users(c, item), ref_item_users(a, item));
        EXPECT_EQ(global(c), ref_global());
        break;
      }
    }
    // The direct calls below read the server's objects, so the update sent in this step must have
    // been applied first.
    settle();
    // Every registered user, every computation, directly.
    for (User* a : server->users()) {
      ASSERT_EQ(a->get_recommendations(), ref_recommendations(*a)) << a->name << " step " << step;
      ASSERT_EQ(a->get_similar_users(), ref_similar(*a)) << a->name << " step " << step;
      for (const std::string& t : items) {
        ASSERT_EQ(a->get_item_recommendations(t), ref_item_recommendations(*a, t));
        auto got = a->get_item_similar_users(t);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, ref_item_users(*a, t));
      }
      // Count the cases where the order of the asker's items mattered.
      for (User* u : server->users()) {
        // With fewer than two liked items, reversing the order changes nothing.
        if (u == a || a->liked_things.size() < 2) continue;
        std::vector<std::string> rev(a->liked_things.begin(), a->liked_things.end());
        std::reverse(rev.begin(), rev.end());
        int64_t w = 0;
        // Repeats the liked half of the weight in reverse. If u hates p and likes q, the order p,
        // q gives 1 and q, p gives 0.
        for (const std::string& t : rev) {
          if (u->likes(t)) ++w;
          if (u->hates(t) && w > 0) --w;
        }
        int64_t fwd = 0;
        for (const std::string& t : a->liked_things) {
          if (u->likes(t)) ++fwd;
          if (u->hates(t) && fwd > 0) --fwd;
        }
        if (w != fwd) ++order_dependent;
      }
    }
    ASSERT_EQ(server->global_recommendations(), ref_global()) << "step " << step;
  }
  // Without such a case the run could pass even if the indexed code ignored the asker's order.
  EXPECT_GT(order_dependent, 0) << "the histories never reached an order-dependent weight";
}

}  // namespace
