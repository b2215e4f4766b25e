// Chat rooms end to end: joining, leaving, chat lines, tickers and the room
// list, with every message in its order and to exactly its recipients.
#include <algorithm>
#include <set>

#include "support/test_client.h"

namespace {

using RoomTest = ServerTest;

TEST_F(RoomTest, TheFirstJoinerGetsTheRoomThenEverybodyTheList) {
  TestClient& other = login("other");
  // Connected without a login, to show that the broadcast of the room list passes it by.
  TestClient& anonymous = connect();
  TestClient& ann = login("ann");
  // The joiner's messages are checked in their order: the join reply, the tickers, its own joined
  // notice, then the room list because the room is new.
  ann.send(UJoinRoom("r"));
  auto j = expect<SJoinRoom>(ann);
  EXPECT_EQ(j->room, "r");
  EXPECT_EQ(j->users, std::vector<std::string>{"ann"});
  EXPECT_EQ(j->statuses, (IntMap{{"ann", Online}}));
  EXPECT_EQ(j->slots_full, (IntMap{{"ann", 0}}));
  auto t = expect<SRoomTicker>(ann);
  EXPECT_EQ(t->room, "r");
  EXPECT_TRUE(t->tickers.empty());
  auto self = expect<SUserJoinedRoom>(ann);
  EXPECT_EQ(self->room, "r");
  EXPECT_EQ(self->user, "ann");
  EXPECT_EQ(self->status, Online);
  // The list goes to other as well, who is logged in but not in the room.
  for (TestClient* c : {&ann, &other}) {
    auto list = expect<SRoomList>(*c);
    EXPECT_EQ(list->rooms, (IntMap{{"r", 1}}));
    expect_nothing(*c);
  }
  expect_nothing(anonymous);  // not logged in: not told
}

TEST_F(RoomTest, ALaterJoinerGetsEveryMembersValues) {
  TestClient& ann = login("ann");
  // Sent before the join, so that ben's join reply below has values other than zero to carry for
  // ann.
  ann.send(USharedFoldersFiles(4, 50));
  ann.send(UJoinRoom("r"));
  drain(ann);
  TestClient& ben = login("ben");
  // Set before joining, so that both the join reply and the notice to the members must carry Away.
  ben.send(USetStatus(Away));
  ben.send(UJoinRoom("r"));
  auto j = expect<SJoinRoom>(ben);
  // The reply's users come in no promised order, so they are sorted before the comparison.
  std::vector<std::string> names = j->users;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "ben"}));
  EXPECT_EQ(j->statuses, (IntMap{{"ann", Online}, {"ben", Away}}));
  EXPECT_EQ(j->shared_files, (IntMap{{"ann", 50}, {"ben", 0}}));
  EXPECT_EQ(j->shared_folders, (IntMap{{"ann", 4}, {"ben", 0}}));
  EXPECT_EQ(j->somethings, (IntMap{{"ann", 0}, {"ben", 0}}));
  expect<SRoomTicker>(ben);
  for (TestClient* c : {&ann, &ben}) {
    auto joined = expect<SUserJoinedRoom>(*c);
    EXPECT_EQ(joined->user, "ben");
    EXPECT_EQ(joined->status, Away);
    expect_nothing(*c);  // no room list this time
  }
}

TEST_F(RoomTest, ARepeatedJoinRepeatsTheMessages) {
  TestClient& ann = login("ann");
  ann.send(UJoinRoom("r"));
  drain(ann);
  // Past the room list's interval, so that the repeated list goes at once.
  zclock::advance_ms(defines::room_list_min_interval_ms);
  // ann is already a member, yet gets the whole sequence again. The list goes out because the room
  // has one member after the join, not because it is new.
  ann.send(UJoinRoom("r"));
  expect<SJoinRoom>(ann);
  expect<SRoomTicker>(ann);
  expect<SUserJoinedRoom>(ann);
  expect<SRoomList>(ann);  // still the only member
  TestClient& ben = login("ben");
  ben.send(UJoinRoom("r"));
  drain(ben);
  drain(ann);
  // With two members there is no list: ben gets his three messages again and ann just the notice.
  ben.send(UJoinRoom("r"));
  expect<SJoinRoom>(ben);
  expect<SRoomTicker>(ben);
  EXPECT_EQ(expect<SUserJoinedRoom>(ben)->user, "ben");
  EXPECT_EQ(expect<SUserJoinedRoom>(ann)->user, "ben");
  expect_nothing(ann);
  expect_nothing(ben);
  // The repeats sent messages but did not count anyone twice.
  EXPECT_EQ(Room::room_stats(), (IntMap{{"r", 2}}));
}

TEST_F(RoomTest, AMemberLeavingWithATickerIsAnnouncedThenItsTickerGoes) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  ann.send(UJoinRoom("r"));
  ben.send(UJoinRoom("r"));
  ben.send(USetRoomTicker("r", "hello"));
  drain(ann);
  drain(ben);
  // ben is out of the room before the others are told, so he gets the reply and neither of the two
  // notices that ann gets.
  ben.send(ULeaveRoom("r"));
  EXPECT_EQ(expect<SLeaveRoom>(ben)->room, "r");
  expect_nothing(ben);
  auto left = expect<SUserLeftRoom>(ann);
  EXPECT_EQ(left->room, "r");
  EXPECT_EQ(left->user, "ben");
  auto gone = expect<SRoomTickerRemove>(ann);
  EXPECT_EQ(gone->room, "r");
  EXPECT_EQ(gone->user, "ben");
  expect_nothing(ann);
  // Leaving on request also takes the name out of the user's own set, which exit does not do.
  EXPECT_TRUE(server->get_user("ben")->rooms.empty());
}

TEST_F(RoomTest, TheLastMemberLeavingRemovesTheRoomSilently) {
  TestClient& ann = login("ann");
  TestClient& other = login("other");
  ann.send(UJoinRoom("r"));
  // This ticker would call for a removal message, but when the room ends with its last member
  // nobody is left to get one.
  ann.send(USetRoomTicker("r", "mine"));
  drain(ann);
  drain(other);
  ann.send(ULeaveRoom("r"));
  expect<SLeaveRoom>(ann);
  expect_nothing(ann);
  expect_nothing(other);
  EXPECT_FALSE(Room::find_room("r"));
  // The removal was not broadcast, so other learns of it by asking for the list.
  other.send_code(codes::RoomList);
  EXPECT_TRUE(expect<SRoomList>(other)->rooms.empty());
  // Made anew, without the old tickers.
  other.send(UJoinRoom("r"));
  expect<SJoinRoom>(other);
  EXPECT_TRUE(expect<SRoomTicker>(other)->tickers.empty());
}

TEST_F(RoomTest, LeavingARoomThatDoesNotExistIsStillAnswered) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  // The reply echoes the name asked for, and no room is made by the request.
  ann.send(ULeaveRoom("nowhere"));
  EXPECT_EQ(expect<SLeaveRoom>(ann)->room, "nowhere");
  expect_nothing(ann);
  expect_nothing(ben);
}

TEST_F(RoomTest, ALeaveByANonMemberOnlyAnswersTheSender) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  ann.send(UJoinRoom("r"));
  drain(ann);
  drain(ben);
  ben.send(ULeaveRoom("r"));
  expect<SLeaveRoom>(ben);
  expect_nothing(ann);
  // ann is still counted, so the stray leave did not touch the membership.
  EXPECT_EQ(Room::room_stats(), (IntMap{{"r", 1}}));
}

TEST_F(RoomTest, RoomNamesFollowTheNameRule) {
  TestClient& ann = login("ann");
  // A refused name gets no reply at all, and no room is left behind.
  ann.send(UJoinRoom("bad\nname"));
  expect_nothing(ann);
  EXPECT_EQ(Room::nb_rooms(), 0);
  ann.send(UJoinRoom(""));  // the empty name is acceptable
  EXPECT_EQ(expect<SJoinRoom>(ann)->room, "");
  EXPECT_TRUE(Room::find_room(""));
}

TEST_F(RoomTest, ChatLinesReachTheMembersOnly) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  TestClient& out = login("out");
  ann.send(UJoinRoom("r"));
  ben.send(UJoinRoom("r"));
  drain(ann);
  drain(ben);
  // out was sent the room list when ann made the room; that must go before silence can be checked.
  drain(out);
  ann.send(USayChatroom("r", "hi all"));
  // The speaker gets her own line back like any other member.
  for (TestClient* c : {&ann, &ben}) {
    auto line = expect<SSayChatroom>(*c);
    EXPECT_EQ(line->room, "r");
    EXPECT_EQ(line->user, "ann");
    EXPECT_EQ(line->message, "hi all");
  }
  // Neither line is answered, not even with an error, and the second one names a room that does
  // not exist.
  out.send(USayChatroom("r", "let me in"));
  out.send(USayChatroom("nowhere", "anyone?"));
  expect_nothing(ann);
  expect_nothing(ben);
  expect_nothing(out);
}

TEST_F(RoomTest, TickersOfNonMembersStayUntilRemovedOrTheRoomEnds) {
  TestClient& ann = login("ann");
  ann.send(UJoinRoom("r"));
  drain(ann);
  TestClient& ben = login("ben");
  // Setting a ticker needs no membership. ann is told as a member, while ben, outside the room,
  // hears nothing of his own ticker.
  ben.send(USetRoomTicker("r", "outside"));
  auto add = expect<SRoomTickerAdd>(ann);
  EXPECT_EQ(add->room, "r");
  EXPECT_EQ(add->user, "ben");
  EXPECT_EQ(add->ticker, "outside");
  expect_nothing(ben);
  // The ticker is kept under the user's name, not the connection, so cat still finds it after ben
  // has gone.
  ben.close();
  settle();
  TestClient& cat = login("cat");
  cat.send(UJoinRoom("r"));
  expect<SJoinRoom>(cat);
  EXPECT_EQ(expect<SRoomTicker>(cat)->tickers, (StringMap{{"ben", "outside"}}));
  // Only an empty ticker from that user, or the end of the room, removes it.
  TestClient& ben2 = login("ben");
  // ann still has the notice of cat's join waiting, which would come ahead of the removal looked
  // for below.
  drain(ann);
  ben2.send(USetRoomTicker("r", ""));
  EXPECT_EQ(expect<SRoomTickerRemove>(ann)->user, "ben");
  EXPECT_EQ(Room::get_room("r")->nb_tickers(), 0);
}

TEST_F(RoomTest, TickersAreBroadcastEachTimeAndRemovedOnce) {
  TestClient& ann = login("ann");
  ann.send(UJoinRoom("r"));
  drain(ann);
  ann.send(USetRoomTicker("r", ""));  // nothing to remove
  expect_nothing(ann);
  // The same text twice makes two broadcasts but one entry, as the last check shows: the tickers
  // are a map by user name.
  ann.send(USetRoomTicker("r", "same"));
  ann.send(USetRoomTicker("r", "same"));
  EXPECT_EQ(expect<SRoomTickerAdd>(ann)->ticker, "same");
  EXPECT_EQ(expect<SRoomTickerAdd>(ann)->ticker, "same");
  ann.send(USetRoomTicker("nowhere", "x"));
  expect_nothing(ann);
  EXPECT_EQ(Room::get_room("r")->tickers(), (StringMap{{"ann", "same"}}));
}

TEST_F(RoomTest, TheRoomListCountsMembers) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  ann.send(UJoinRoom("a"));
  ben.send(UJoinRoom("a"));
  ben.send(UJoinRoom("b"));
  drain(ann);
  drain(ben);
  ann.send_code(codes::RoomList);
  EXPECT_EQ(expect<SRoomList>(ann)->rooms, (IntMap{{"a", 2}, {"b", 1}}));
  // A login is told the same.
  TestClient& c = connect();
  // Logged in by hand, because login() takes the messages that follow a login and the list would
  // be gone.
  c.send(ULogin("cat", "pw", 1));
  expect<SLogin>(c);
  EXPECT_EQ(expect<SRoomList>(c)->rooms, (IntMap{{"a", 2}, {"b", 1}}));
}

TEST_F(RoomTest, ExitLeavesEveryRoomOnceAndKeepsTheNames) {
  TestClient& ann = login("ann");
  TestClient& dave = login("dave");
  TestClient& fan = login("fan");
  // Asking after ann makes fan a watcher of her status, which is how the Offline below reaches
  // someone in neither room.
  fan.send(UUserExists("ann"));
  ann.send(UJoinRoom("a"));
  ann.send(UJoinRoom("b"));
  dave.send(UJoinRoom("a"));
  dave.send(UJoinRoom("b"));
  drain(ann);
  drain(dave);
  drain(fan);
  // Throws away the lines printed so far, so that the later check sees what exit prints and
  // nothing else.
  out_lines();
  User* u = server->get_user("ann");
  std::string listed = u->list_joined_rooms();
  // The set has no fixed order, so both are accepted; each name is followed by a space, the last
  // one too.
  EXPECT_TRUE(listed == "a b " || listed == "b a ") << listed;
  u->exit();
  // exit may go through the rooms in either order, so the names are collected. Two notices that
  // fill the set with both rooms prove one for each.
  std::set<std::string> left;
  for (int i = 0; i < 2; ++i) {
    auto l = expect<SUserLeftRoom>(dave);
    EXPECT_EQ(l->user, "ann");
    left.insert(l->room);
  }
  EXPECT_EQ(left, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(expect<SGetUserStatus>(fan)->status, Offline);
  EXPECT_EQ(out_lines(), std::vector<std::string>{"User " + blue("ann") + " has quit."});
  // The names are still in u->rooms, so a second exit that went by them alone would announce ann's
  // leaving again. It must send and print nothing.
  u->exit();
  expect_nothing(dave);
  expect_nothing(fan);
  EXPECT_TRUE(out_lines().empty());
  // The names stay in the set; the rooms no longer list ann.
  EXPECT_EQ(u->rooms, (NameSet{"a", "b"}));
  EXPECT_EQ(Room::room_stats(), (IntMap{{"a", 1}, {"b", 1}}));
}

TEST_F(RoomTest, ANameStaysInTheSetAfterItsRoomHasGone) {
  TestClient& ann = login("ann");
  ann.send(UJoinRoom("lobby"));
  drain(ann);
  User* u = server->get_user("ann");
  EXPECT_EQ(u->list_joined_rooms(), "lobby ");
  // Called on the room itself, which drops ann from its members but does not touch her set. She
  // was the last one, so the room is removed.
  Room::get_room("lobby")->leave(*u);  // as exit does: the room goes, the name stays
  EXPECT_EQ(u->rooms, (NameSet{"lobby"}));
  // joined_rooms leaves out names whose room can no longer be found, and the printed list follows
  // it.
  EXPECT_TRUE(u->joined_rooms().empty());
  EXPECT_EQ(u->list_joined_rooms(), "");
}

TEST_F(RoomTest, TheStatisticsFamilyHasExactlyTheMembers) {
  TestClient& a = login("a");
  TestClient& b = login("b");
  login("c");
  a.send(UJoinRoom("r"));
  b.send(UJoinRoom("r"));
  // The requests must have been handled before the room is read directly, or it might not exist
  // yet.
  settle();
  Room* r = Room::get_room("r");
  // Every map must have a key for each member even where the value is 0, and none for c, who is
  // logged in but never joined.
  for (const IntMap& m : {r->statuses(), r->speeds(), r->download_numbers(), r->somethings(),
                          r->shared_files(), r->shared_folders(), r->slots_full()}) {
    std::set<std::string> keys;
    for (const auto& [k, v] : m) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
  }
  EXPECT_EQ(r->get_users().size(), 2u);
  EXPECT_TRUE(r->find_user("a"));
  EXPECT_FALSE(r->find_user("c"));
}

}  // namespace
