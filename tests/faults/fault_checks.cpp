// The modes of zfault that check one behaviour after another on blocking
// connections: bad input, descriptor exhaustion, the reload of settings
// changed by the setup tool; and the helpers that prepare and inspect a
// database file for the scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db.h"
#include "fault_net.h"
#include "fault_util.h"
#include "message_codes.h"
#include "messages.h"

namespace fault {

namespace {

// The smallest request: four bytes of code and no field. code_of() reads the code back from the
// same four bytes.
std::string code_only(int32_t code) {
  std::string b;
  send_int(b, code);
  return b;
}

// A frame announcing `len` body bytes, followed by `body` (which may be shorter).
std::string raw_frame(int32_t len, std::string_view body) {
  // The length is written as given and is not compared with body.size(). That lets frames()
  // announce -1 or INT_MAX, or announce 20 bytes and send 10.
  std::string f;
  send_int(f, len);
  f.append(body);
  return f;
}

// Works on its own copy of the body and keeps its length. A body with fewer than at + 4 bytes
// comes back unchanged, so the replacement never makes it grow. With at = 4 it overwrites what
// follows the code.
std::string with_int_at(std::string body, std::size_t at, int32_t v) {
  std::string i;
  send_int(i, v);
  if (body.size() >= at + 4) body.replace(at, 4, i);
  return body;
}

// One valid request body (code and fields) for every code the server acts on.
std::vector<std::string> request_table(const std::string& peer) {
  // after_login() sends these in order over one connection, so the order decides what state each
  // request meets: the first USayChatroom is sent before UJoinRoom, and USetRoomTicker after
  // ULeaveRoom. A new request belongs here if its damaged forms are to be tried before and after
  // login.
  return {
      body_of(ULogin("bi_sample", "pw", 157)),
      body_of(USetWaitPort(2234)),
      body_of(UGetPeerAddress(peer)),
      body_of(UUserExists(peer)),
      body_of(UAddUser(peer)),
      body_of(UGetUserStatus(peer)),
      body_of(USayChatroom("bi_room", "hello")),
      body_of(UJoinRoom("bi_room")),
      body_of(ULeaveRoom("bi_room")),
      body_of(UConnectToPeer(1, peer, "P")),
      body_of(UMessageUser(peer, "hi")),
      body_of(UMessageAcked(1)),
      body_of(UFileSearch(1, "some file")),
      body_of(USetStatus(1)),
      code_only(codes::ServerPing),
      body_of(USendSpeed(peer, 10)),
      body_of(USharedFoldersFiles(1, 2)),
      body_of(UGetUserStats(peer)),
      body_of(UAddThingILike("item")),
      body_of(URemoveThingILike("item")),
      code_only(codes::GetRecommendations),
      code_only(codes::GlobalRecommendations),
      code_only(codes::RoomList),
      body_of(UAdminMessage("bi broadcast")),
      body_of(UAddToPrivileged(peer, 60)),
      code_only(codes::CheckPrivileges),
      code_only(codes::SimilarUsers),
      body_of(UGetItemRecommendations("item")),
      body_of(UItemSimilarUsers("item")),
      body_of(USetRoomTicker("bi_room", "tick")),
      body_of(UAddThingIHate("item")),
      body_of(URemoveThingIHate("item")),
      body_of(UUserPrivileges(peer)),
      body_of(UGivePrivileges(peer, 1)),
      body_of(UCantConnectToPeer(1, peer)),
  };
}

// The body must hold at least four bytes; there is no length check.
int32_t code_of(const std::string& body) {
  uint32_t v = 0;
  // Walks from byte 3 down to byte 0, so the lowest byte comes first on the wire: 5b 00 00 00
  // gives 0x5b, which is 91. Without the cast to unsigned char, a byte of 0x80 or more could be
  // sign-extended and set the higher bits of v.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[i]);
  return static_cast<int32_t>(v);
}

// One damaged form: `what` is the label put into fault messages, `body` is the code and fields
// without the frame length.
struct Variant {
  std::string what;
  std::string body;
};

// The damaged forms of one request: empty, cut short, padded to the largest
// accepted size, and its first field replaced by negative and huge numbers
// (a string count or an int, whichever comes first).
std::vector<Variant> damaged(const std::string& body, int32_t max_size) {
  std::vector<Variant> v;
  const int32_t code = code_of(body);
  // "Empty" means the code alone. The frame still has a length of 4, so it passes as a frame and
  // it is the missing fields that are tested.
  v.push_back({"empty body", code_only(code)});
  v.push_back({"valid body", body});
  // At 5 bytes, cutting one would leave the bare code, which is already covered. From 6 bytes on,
  // both cuts keep the code and at least one byte of the fields. A body of 12 bytes is cut to 11
  // and to 4 + 8 / 2 = 8.
  if (body.size() > 5) {
    v.push_back({"body cut by one byte", body.substr(0, body.size() - 1)});
    v.push_back({"body cut in half", body.substr(0, 4 + (body.size() - 4) / 2)});
  }
  std::string big = body;
  // A body already at or above max_size stays as it is, which also keeps the subtraction from
  // going below zero. The padding follows the valid fields, so the request still starts out well
  // formed.
  if (static_cast<int32_t>(big.size()) < max_size)
    big.append(static_cast<std::size_t>(max_size) - big.size(), '\xff');
  v.push_back({"body padded to the size limit", big});
  // Eight bytes are the code plus one whole integer. Shorter bodies have no complete first field
  // to replace.
  if (body.size() >= 8) {
    v.push_back({"first field -1", with_int_at(body, 4, -1)});
    v.push_back({"first field INT_MIN", with_int_at(body, 4, INT_MIN)});
    v.push_back({"first field INT_MAX", with_int_at(body, 4, INT_MAX)});
  }
  return v;
}

// Names that must never confuse the store or the name rule.
std::vector<std::pair<std::string, std::string>> hostile_names() {
  using namespace std::string_literals;
  // The s suffix builds each string with its full length. As a plain literal "bi_nul\0tail" would
  // end at the zero byte and become "bi_nul". The labels are more than text for messages: logins()
  // compares them to choose the expected outcome, so a renamed or added label has to be matched
  // there.
  return {
      {"invalid UTF-8", "\xff\xfe"s},
      {"a zero byte", "bi_nul\0tail"s},
      {"an overlong zero", "\xc0\x80"s},
      {"a surrogate", "\xed\xa0\x80"s},
      {"a cut sequence", "ab\xe2\x82"s},
      {"a quote and SQL", "x'); DROP TABLE users; --"s},
      {"an SQL tautology", "' OR '1'='1"s},
      {"a double quote", "\"bi\""s},
      {"a percent sign", "%"s},
      {"an underscore", "_"s},
      {"a backslash", "\\"s},
      {"a semicolon", ";"s},
      {"the empty name", ""s},
      {"a line feed", "a\nb"s},
  };
}

// Every request that carries a name or a text, built around one name.
std::vector<std::string> name_requests(const std::string& n) {
  // Joining comes before the chat line and the ticker, and leaving after them, so a name accepted
  // as a room name is tried with the user inside that room.
  return {
      body_of(UGetPeerAddress(n)),
      body_of(UUserExists(n)),
      body_of(UAddUser(n)),
      body_of(UGetUserStatus(n)),
      body_of(UJoinRoom(n)),
      body_of(USayChatroom(n, n)),
      body_of(USetRoomTicker(n, n)),
      body_of(ULeaveRoom(n)),
      body_of(UConnectToPeer(1, n, n)),
      body_of(UMessageUser(n, n)),
      body_of(UFileSearch(1, n)),
      body_of(USendSpeed(n, 1)),
      body_of(UGetUserStats(n)),
      body_of(UAddThingILike(n)),
      body_of(URemoveThingILike(n)),
      body_of(UGetItemRecommendations(n)),
      body_of(UItemSimilarUsers(n)),
      body_of(UAddThingIHate(n)),
      body_of(URemoveThingIHate(n)),
      body_of(UUserPrivileges(n)),
      body_of(UGivePrivileges(n, 1)),
      body_of(UCantConnectToPeer(1, n)),
  };
}

// A request of exactly `size` body bytes: a search padded to that size.
std::string search_of_size(int32_t size) {
  // The request with an empty text measures the fixed part, so the size follows from the real
  // encoding. For 16384 the text gets 16384 - 12 = 16372 letters. A size of 12 or less gives the
  // 12-byte request, as nothing can be taken away.
  std::string b = body_of(UFileSearch(1, ""));
  // code, token, string count: 12 bytes, then the text.
  const std::size_t text = static_cast<std::size_t>(size) > b.size() ? size - b.size() : 0;
  return body_of(UFileSearch(1, std::string(text, 'a')));
}

// Runs its phases in a fixed order against one server, and later phases lean on accounts left by
// earlier ones: "%" and "_" first log in during logins(), "bi_nul" and "bi_likeab" during
// store_binding(), and admin_commands() expects all four to be able to log in. The phases add to
// the same faults_ and cases_.
class BadInput {
 public:
  // max-size has to equal the limit the server runs with. The checks expect a body of exactly that
  // size to be read and one byte more to end the connection, so a different value reports faults
  // on both sides.
  explicit BadInput(const Args& a)
      : port_(static_cast<int>(a.num("port", 0))),
        admin_(a.str("admin", "bi_admin")),
        admin_pw_(a.str("admin-password", "adminpw")),
        server_user_(a.str("server-user", "server")),
        max_size_(static_cast<int32_t>(a.num("max-size", 16384))),
        admin_commands_(a.num("admin-commands", 1) != 0),
        case_insensitive_(a.num("case-insensitive", 1) != 0) {}

  int run() {
    before_login();
    logins();
    after_login();
    store_binding();
    frames();
    // This phase comes last because it issues bans and kicks, and its closing logins use accounts
    // from the earlier phases.
    if (admin_commands_) admin_commands();
    // The server is still there and serves a new client.
    SyncConn last;
    std::string reason;
    if (!last.connect(port_) || !last.login("bi_final", "pw", reason) || !last.probe())
      faults_.add("the server does not serve a new client at the end: " + reason);
    say(fmt("badinput: cases=%d faults=%d", cases_, faults_.count));
    return faults_.count == 0 ? 0 : 1;
  }

 private:
  // A logged-in connection, or a fault.
  bool logged(SyncConn& c, const std::string& name, const std::string& pw) {
    // The fault is recorded here, so a caller only has to stop on false. The caller's `c` may
    // already have been used: store_binding() passes the same one three times.
    std::string reason;
    if (!c.connect(port_)) {
      faults_.add("cannot connect: " + std::string(std::strerror(errno)));
      return false;
    }
    if (!c.login(name, pw, reason)) {
      faults_.add("login of " + shown(name) + " refused: " + reason);
      return false;
    }
    return true;
  }

  // Before login, anything but a login ends the connection with nothing sent.
  void before_login() {
    for (const std::string& req : request_table("bi_user")) {
      // Login is the one request allowed at this point; its damaged forms are tried in logins().
      if (code_of(req) == codes::Login) continue;
      for (const Variant& v : damaged(req, max_size_)) {
        ++cases_;
        // Each form needs a new connection, because the expected outcome is that the server ends
        // it.
        SyncConn c;
        if (!c.connect(port_)) {
          faults_.add("cannot connect: " + std::string(std::strerror(errno)));
          // If connecting fails the phase stops, as every remaining form would only repeat the
          // same fault.
          return;
        }
        std::size_t got = 0;
        // `got` receives the number of bytes that arrived before the end, and it is judged only
        // when the end did come. Silence counts too: a reply followed by a close is a fault of its
        // own.
        if (!c.send(fault::frame_of(v.body)) || !c.wait_closed(3000, got)) {
          faults_.add(fmt("code %d (%s) before login: the connection was kept", code_of(req),
                          v.what.c_str()));
        } else if (got != 0) {
          faults_.add(fmt("code %d (%s) before login: %zu bytes were sent back", code_of(req),
                          v.what.c_str(), got));
        }
      }
    }
  }

  // Damaged and hostile logins: a refusal closes, an acceptance keeps.
  void logins() {
    struct Case {
      std::string what, body;
      int expect;  // 1 accepted, 0 refused, -1 either (the connection must follow the reply)
      std::string reason;
    };
    using namespace std::string_literals;
    std::vector<Case> cases;
    // Whether a damaged login still parses is left open with -1. What is checked is that a reply
    // comes and that the connection then behaves as the reply said.
    for (const Variant& v : damaged(body_of(ULogin("bi_dmg", "pw", 157)), max_size_))
      cases.push_back({"login, " + v.what, v.body, -1, ""});
    for (const auto& [what, name] : hostile_names()) {
      // Quotes, LIKE wildcards, backslash and semicolon are ordinary characters in a name and must
      // be accepted. What is left over, the malformed UTF-8, the zero byte and the line feed, must
      // be refused with "Bad username".
      const bool acceptable = what == "a quote and SQL" || what == "an SQL tautology" ||
                              what == "a double quote" || what == "a percent sign" ||
                              what == "an underscore" || what == "a backslash" ||
                              what == "a semicolon" || what == "the empty name";
      // The empty name may already belong to a damaged login above.
      const int expect = what == "the empty name" ? -1 : acceptable ? 1 : 0;
      cases.push_back({"login with " + what, body_of(ULogin(name, "pw", 157)), expect,
                       acceptable ? "" : "Bad username"});
    }
    cases.push_back(
        {"login as the server's name", body_of(ULogin(server_user_, "pw", 1)), 0, "Bad username"});
    for (const Case& k : cases) {
      ++cases_;
      SyncConn c;
      if (!c.connect(port_)) {
        faults_.add("cannot connect");
        return;
      }
      std::string body;
      // Without a reply there is no outcome to compare, so the next case follows at once.
      if (!c.send(fault::frame_of(k.body)) || !c.expect(codes::Login, body, 5000)) {
        faults_.add(k.what + ": no login reply");
        continue;
      }
      SLogin r(InStream{body, 0});
      // The order of the two tests matters: -1 means no expectation and must not be compared with
      // success.
      if (k.expect >= 0 && r.success != k.expect)
        faults_.add(fmt("%s: success %d, expected %d (%s)", k.what.c_str(), r.success, k.expect,
                        shown(r.message).c_str()));
      // An empty k.reason accepts any wording, which the damaged logins need since they may fail
      // for different reasons.
      if (!r.success && !k.reason.empty() && r.message != k.reason)
        faults_.add(k.what + ": refused with \"" + shown(r.message) + "\", expected \"" + k.reason +
                    "\"");
      // The reply alone is not enough. An accepted login must leave a connection that answers
      // probe(), and a refused one must be followed by the server closing it.
      std::size_t got = 0;
      if (r.success) {
        if (!c.probe()) faults_.add(k.what + ": accepted, but the connection is not served");
      } else if (!c.wait_closed(3000, got)) {
        faults_.add(k.what + ": refused, but the connection was kept");
      }
    }
  }

  // After login every request, whole or damaged, keeps the connection.
  void after_login() {
    // `u` sends the requests and stays on one connection throughout, so state left by one request
    // is still there for the next. `admin` is there to see whether a broadcast gets through, and
    // later to send the privileged requests.
    SyncConn u, admin;
    if (!logged(u, "bi_user", "pw") || !logged(admin, admin_, admin_pw_)) return;
    // Probing after each single request lets the fault name the request that ended the connection.
    // On false the loops return, since a dead connection would fail all the cases after it.
    auto check = [&](const std::string& what, SyncConn& c) {
      ++cases_;
      if (!c.probe()) {
        faults_.add(what + ": the logged-in connection was not served afterwards");
        return false;
      }
      return true;
    };
    // Login is not skipped here: a second login, whole or damaged, must keep the connection as
    // well.
    for (const std::string& req : request_table("bi_user")) {
      for (const Variant& v : damaged(req, max_size_)) {
        const std::string what = fmt("code %d (%s) after login", code_of(req), v.what.c_str());
        u.send(fault::frame_of(v.body));
        if (!check(what, u)) return;
      }
    }
    // 14 names times 22 requests give 308 cases, each followed by its own probe.
    for (const auto& [what, name] : hostile_names()) {
      for (const std::string& req : name_requests(name)) {
        u.send(fault::frame_of(req));
        if (!check(fmt("code %d with %s", code_of(req), what.c_str()), u)) return;
      }
    }
    // Negative and extreme numbers where a handler computes with them.
    const std::vector<std::string> numbers = {
        body_of(USetWaitPort(-1)),
        body_of(UMessageAcked(-1)),
        body_of(UMessageAcked(INT_MIN)),
        body_of(USetStatus(-7)),
        body_of(USetStatus(INT_MAX)),
        body_of(USendSpeed("bi_user", INT_MIN)),
        body_of(USendSpeed("bi_user", INT_MAX)),
        body_of(USendSpeed("bi_user", -1)),
        body_of(USharedFoldersFiles(-1, INT_MIN)),
        body_of(UGivePrivileges("bi_user", -5)),
        body_of(UGivePrivileges(admin_, INT_MAX)),
        body_of(UGivePrivileges(admin_, INT_MIN)),
        body_of(UConnectToPeer(INT_MIN, admin_, "")),
        body_of(UCantConnectToPeer(-1, admin_)),
    };
    // These are well formed, so they get past the parser and reach the arithmetic: INT_MIN has no
    // positive counterpart in 32 bits, and adding to INT_MAX overflows.
    for (const std::string& req : numbers) {
      u.send(fault::frame_of(req));
      if (!check(fmt("code %d with extreme numbers", code_of(req)), u)) return;
    }
    // The administrator-only requests are dropped for anybody else.
    admin.skipped_codes.clear();
    // skipped_codes was emptied just above, so that what is found in it below was passed over
    // after these two requests were sent.
    u.send(UAdminMessage("not from an administrator"));
    u.send(UAddToPrivileged("bi_user", INT_MAX));
    check("codes 66 and 91 from a user", u);
    // The administrator is probed before skipped_codes is read: waiting for the probe's answer is
    // what takes in the frames that came before it, a wrongly sent broadcast among them.
    check("the administrator after codes 66 and 91 from a user", admin);
    for (int32_t c : admin.skipped_codes)
      if (c == codes::AdminMessage)
        faults_.add("an AdminMessage from a user who is not an administrator was broadcast");
    // ... and served for an administrator.
    ++cases_;
    admin.send(UAdminMessage("from the administrator"));
    std::string body;
    // The message is awaited on `u`, not on the sender, because the broadcast has to reach
    // somebody else.
    if (!u.expect(codes::AdminMessage, body, 5000))
      faults_.add("an administrator's AdminMessage did not reach a user");
    // The three values go to the same two accounts one after the other, so INT_MAX is applied to
    // whatever the negative values left behind. The administrator is one of the targets, so the
    // connection that is probed also has its own privileges changed.
    for (int32_t v : {INT_MIN, -1, INT_MAX}) {
      admin.send(UAddToPrivileged("bi_user", v));
      admin.send(UAddToPrivileged(admin_, v));
      check(fmt("AddToPrivileged %d from an administrator", v), admin);
    }
    check("the user after the administrator's requests", u);
  }

  // Names reach the store as values: a zero byte, a quote or a LIKE
  // wildcard in a name never makes it match another account.
  void store_binding() {
    using namespace std::string_literals;
    {
      // This block only brings the three accounts into being; a failure has been recorded by
      // logged(). The passwords matter later: "p1" and "pq" tell below which account a login went
      // to.
      SyncConn c;
      logged(c, "bi_nul", "pw");
      logged(c, "bi_likeab", "p1");
      logged(c, "bi_q'uote\"; DROP TABLE users;--", "pq");
    }
    SyncConn u;
    if (!logged(u, "bi_checker", "pw")) return;
    auto exists = [&](const std::string& name, int8_t expected) {
      ++cases_;
      u.send(UUserExists(name));
      std::string body;
      // Answers about other names are passed over, so the loop ends with the answer for `name` or
      // when expect() fails. The comparison covers the full length, zero bytes included.
      while (u.expect(codes::UserExists, body, 5000)) {
        SUserExists r(InStream{body, 0});
        if (r.user != name) continue;
        if (r.exists != expected)
          faults_.add(fmt("UserExists of \"%s\" answered %d, expected %d", shown(name).c_str(),
                          r.exists, expected));
        return;
      }
      faults_.add("no UserExists answer for " + shown(name));
    };
    exists("bi_nul", 1);
    // If the name were cut at its zero byte, this look-up and the next would both find "bi_nul"
    // and answer 1.
    exists("bi_nul\0tail"s, 0);
    exists("bi_nul\0"s, 0);
    exists("bi_q'uote\"; DROP TABLE users;--", 1);
    // Pasted into a statement as text, this name would make the condition true for each row and so
    // answer 1.
    exists("x' OR 'a'='a", 0);
    // As a LIKE pattern this would match "bi_nul" and "bi_likeab", and the next one would match
    // "bi_likeab". Compared as plain text, neither names an account.
    exists("bi_%", 0);
    exists("bi_likea_", 0);
    exists("BI_LIKEAB", 0);  // the exact look-up does not fold case
    auto login_as = [&](const std::string& name, const std::string& pw, bool ok,
                        const std::string& motd) {
      ++cases_;
      SyncConn c;
      std::string reason;
      if (!c.connect(port_)) return;
      // After an accepted login `reason` holds the message of the day, after a refused one the
      // cause. That is why the account reached can be read from it. An empty `motd` leaves it
      // unchecked.
      const bool got = c.login(name, pw, reason);
      if (got != ok) {
        faults_.add(fmt("login of \"%s\": %s (%s), expected %s", shown(name).c_str(),
                        got ? "accepted" : "refused", shown(reason).c_str(),
                        ok ? "accepted" : "refused"));
      } else if (ok && !motd.empty() && reason != motd) {
        faults_.add(fmt("login of \"%s\" went to \"%s\", expected \"%s\"", shown(name).c_str(),
                        shown(reason).c_str(), motd.c_str()));
      }
    };
    // The wrong password must be refused and the right one accepted, which shows that the quoted
    // name finds its own stored account and that the users table is still there.
    login_as("bi_q'uote\"; DROP TABLE users;--", "wrong", false, "");
    login_as("bi_q'uote\"; DROP TABLE users;--", "pq", true, "");
    // The expectations below hold only when the server folds case: otherwise BI_LIKEAB would be a
    // name of its own and not lead to "bi_likeab".
    if (case_insensitive_) {
      // The message of the day is "%username%": the reply names the account
      // the login went to.
      login_as("BI_LIKEAB", "p1", true, "bi_likeab");
      // Taken as a pattern, BI_LIKE_B would match "bi_likeab", whose password is "p1", and "p2"
      // would be refused. Acceptance under its own name shows that a separate account was used.
      // The same reasoning holds for "%" with "p3".
      login_as("BI_LIKE_B", "p2", true, "BI_LIKE_B");
      login_as("BI_LIKE%", "p3", true, "BI_LIKE%");
      // Here the backslash is the test. If it reached LIKE as an escape character, the pattern
      // would mean BI_LIKEAB and match "bi_likeab"; it has to count as a character of the name.
      login_as("BI\\_LIKEAB", "p4", true, "BI\\_LIKEAB");
    }
    ++cases_;
    if (!u.probe()) faults_.add("the checker was not served after the logins");
  }

  // Frame lengths: out of range or too short ends the connection, before and
  // after login; a body of exactly the limit is read.
  void frames() {
    struct Case {
      std::string what;
      std::string bytes;
    };
    // The frame above the limit carries its whole body, 16385 bytes with the default limit, so it
    // is the length that must end the connection and not missing data. Lengths 0, 2 and 3 are
    // complete frames too, but too short to hold the four bytes of a code.
    std::vector<Case> cases = {
        {"length -1", raw_frame(-1, "")},
        {"length INT_MIN", raw_frame(INT_MIN, "")},
        {"length above the limit", raw_frame(max_size_ + 1, search_of_size(max_size_ + 1))},
        {"length INT_MAX", raw_frame(INT_MAX, "abcd")},
        {"length 0", raw_frame(0, "")},
        {"length 3", raw_frame(3, "abc")},
        {"length 2", raw_frame(2, "ab")},
    };
    // Counts in the second round only and gives the names bi_frame0 to bi_frame6, so that no case
    // logs in under the name of the case before it.
    int n = 0;
    for (bool after : {false, true}) {
      for (const Case& k : cases) {
        ++cases_;
        SyncConn c;
        if (after) {
          if (!logged(c, "bi_frame" + std::to_string(n++), "pw")) return;
        } else if (!c.connect(port_)) {
          return;
        }
        std::size_t got = 0;
        c.send(k.bytes);
        if (!c.wait_closed(3000, got))
          faults_.add(k.what + (after ? " after login" : " before login") +
                      ": the connection was kept");
      }
    }
    ++cases_;
    SyncConn c;
    if (!logged(c, "bi_limit", "pw")) return;
    // The upper edge from the accepted side. Together with the "above the limit" case it pins the
    // limit to exactly max_size_.
    c.send(fault::frame_of(search_of_size(max_size_)));
    if (!c.probe()) faults_.add("a body of exactly the size limit ended the connection");
    // A body cut short by the client's end: the server notes it and goes on.
    ++cases_;
    SyncConn cut;
    if (!logged(cut, "bi_cut", "pw")) return;
    // Ten of the twenty announced bytes are sent, then the client leaves while the server still
    // waits for the rest. Nothing is judged here; the phases that follow and the last login in
    // run() show whether the server went on.
    cut.send(raw_frame(20, "0123456789"));
    cut.close();
  }

  // Administration commands whose names hold SQL metacharacters act on those
  // names as text and nothing else.
  void admin_commands() {
    SyncConn admin;
    if (!logged(admin, admin_, admin_pw_)) return;
    // A command is a private message to the server's own user, and its answer is a private message
    // from that user. An empty `expected` means that the wording is not judged, only that the
    // server still serves the administrator.
    auto command = [&](const std::string& text, const std::string& expected) {
      ++cases_;
      admin.send(UMessageUser(server_user_, text));
      if (expected.empty()) {
        if (!admin.probe()) faults_.add("command \"" + shown(text) + "\" left no server");
        return;
      }
      std::string body;
      while (admin.expect(codes::MessageUser, body, 5000)) {
        SMessageUser m(InStream{body, 0});
        // Private messages from other users may arrive in between and are not the answer.
        if (m.user != server_user_) continue;
        // A substring is enough, because the answer to "admins" has to contain a name somewhere in
        // its text.
        if (m.message.find(expected) == std::string::npos)
          faults_.add(fmt("command \"%s\" answered \"%s\", expected \"%s\"", shown(text).c_str(),
                          shown(m.message).c_str(), shown(expected).c_str()));
        return;
      }
      faults_.add("no answer to the command \"" + shown(text) + "\"");
    };
    command("ban x' OR '1'='1", "User x' OR '1'='1 banned from the server");
    // As a pattern this would ban "bi_user", "bi_nul" and "bi_likeab"; the logins at the end of
    // the phase would then fail.
    command("ban bi_%", "User bi_% banned from the server");
    command("ban bi_likea_", "User bi_likea_ banned from the server");
    command("unban x' OR 1=1; --", "User x' OR 1=1; -- not banned anymore");
    // The pairs belong together: the name is added, must appear whole in the list, and is removed.
    // The second "admins" must still show the real administrator, so the table has survived both
    // statements.
    command("addadmin y'); DROP TABLE admins; --", "");
    command("admins", "y'); DROP TABLE admins; --");
    command("deladmin y'); DROP TABLE admins; --", "");
    command("admins", admin_);
    command("info \xff\xfe", "");
    command("kill %", "User % kicked from the server");
    command("addprivileges 1 x' OR '1'='1", "User x' OR '1'='1 does not exist.");
    // 99999999999 does not fit in 32 bits (the largest value is 2147483647) and must be reported,
    // not wrapped. The next command uses the smallest value that does fit, and there only the
    // survival of the server is judged.
    command("addprivileges 99999999999 bi_user", "Badly formatted number.");
    command("addprivileges -2147483648 " + admin_, "");
    // The bans above named nobody who exists: everyone still logs in.
    for (const char* name : {"bi_user", "bi_likeab", "bi_nul", "%", "_"}) {
      ++cases_;
      SyncConn c;
      std::string reason;
      // "bi_likeab" was given "p1" in store_binding(); the other four names first logged in with
      // "pw".
      const std::string pw = std::string(name) == "bi_likeab" ? "p1" : "pw";
      if (!c.connect(port_) || !c.login(name, pw, reason))
        faults_.add(fmt("%s cannot log in after the bans: %s", name, shown(reason).c_str()));
    }
  }

  int port_;
  std::string admin_, admin_pw_, server_user_;
  int32_t max_size_;
  bool admin_commands_, case_insensitive_;
  Faults faults_;
  int cases_ = 0;
};

// Extra connections beyond what the server can hold: each is refused (or
// accepted) at once, and the connections already held stay served.
class Exhaust : public Handler {
 public:
  explicit Exhaust(const Args& a)
      : port_(static_cast<int>(a.num("port", 0))),
        hold_(static_cast<int>(a.num("hold", 20))),
        extra_(static_cast<int>(a.num("extra", 60))),
        seconds_(a.num("seconds", 5)),
        quiet_(a.num("quiet", 0) != 0),
        conns_(static_cast<std::size_t>(extra_)),
        state_(static_cast<std::size_t>(extra_), Pending) {
    // The slot is the way back from a connection to its entry in state_, which the callbacks
    // depend on.
    for (int i = 0; i < extra_; ++i) conns_[i].slot = i;
  }

  int run() {
    std::vector<std::unique_ptr<SyncConn>> held;
    // The held clients log in before any extra connection is made, while the server still has
    // room. If one fails the loop ends, and the run goes on with those that succeeded.
    for (int i = 0; i < hold_; ++i) {
      auto c = std::make_unique<SyncConn>();
      std::string reason;
      if (!c->connect(port_) || !c->login("held" + std::to_string(i), "pw", reason)) {
        faults_.add(fmt("held client %d could not log in (%s)", i, reason.c_str()));
        break;
      }
      held.push_back(std::move(c));
    }
    for (int i = 0; i < extra_; ++i) {
      // An error returned at once counts as refused. For the others the outcome arrives through
      // the callbacks while net_.poll() runs.
      const int err = net_.connect(conns_[i], port_);
      if (err) state_[i] = Refused;
    }
    int64_t probes = 0;
    const int64_t end = now_ms() + seconds_ * 1000;
    int64_t next_probe = 0;
    while (now_ms() < end) {
      net_.poll(20, *this);
      // next_probe starts at 0, so the first pass probes straight away, then at most every 200 ms.
      // The probes block, so the extra connections are not polled while they run.
      if (!quiet_ && now_ms() >= next_probe) {
        next_probe = now_ms() + 200;
        for (auto& c : held) {
          ++probes;
          if (!c->probe(3000)) {
            faults_.add("a held client was not served while the server was out of descriptors");
            // Leaves this round only; the held clients are probed again in the next one.
            break;
          }
        }
      }
    }
    int pending = 0, logged = 0, refused = 0, closed = 0;
    for (int i = 0; i < extra_; ++i) {
      switch (state_[i]) {
        case Pending:
          ++pending;
          break;
        case Logged:
          ++logged;
          break;
        case Refused:
          ++refused;
          break;
        case Closed:
          ++closed;
          break;
      }
    }
    // In quiet mode the extra clients send no login, so staying pending is what they are expected
    // to do and is not a fault.
    if (pending > 0 && !quiet_)
      faults_.add(fmt("%d extra connections were neither served nor refused after %llds", pending,
                      static_cast<long long>(seconds_)));
    // If each extra connection was served, the server never ran out and the run has shown nothing,
    // so this counts as a failure. The remedy is a larger `extra` or a lower limit for the server.
    if (refused + closed == 0)
      faults_.add("no extra connection was refused: the limit was never reached");
    // The states were counted above, so ending the connections here no longer affects the result.
    for (Conn& c : conns_) net_.close(c, false);
    // Once the extra connections are gone, new clients are served again.
    int later = 0;
    const int64_t until = now_ms() + 10000;
    // `i` advances on success only. A failed attempt waits 100 ms and tries the same name again,
    // which gives the server up to 10 seconds to notice the closed connections and free their
    // descriptors.
    for (int i = 0; i < 5 && now_ms() < until;) {
      SyncConn c;
      std::string reason;
      if (c.connect(port_) && c.login("later" + std::to_string(i), "pw", reason)) {
        ++later;
        ++i;
      } else {
        ::usleep(100 * 1000);
      }
    }
    if (later < 5) faults_.add(fmt("only %d of 5 new clients were served afterwards", later));
    for (auto& c : held)
      if (!c->probe(3000)) faults_.add("a held client was not served at the end");
    say(
        fmt("exhaust: held=%zu extra=%d served=%d refused_at_connect=%d ended_by_server=%d "
            "pending=%d probes=%lld later=%d",
            held.size(), extra_, logged, refused, closed, pending, static_cast<long long>(probes),
            later));
    return faults_.count == 0 ? 0 : 1;
  }

 private:
  enum State { Pending, Logged, Refused, Closed };

  // In quiet mode the connection is left open without a login.
  void on_connected(Conn& c) override {
    if (!quiet_) net_.send(c, ULogin("extra" + std::to_string(c.slot), "pw", 157));
  }
  void on_frame(Conn& c, int32_t code, std::string_view body) override {
    if (code != codes::Login) return;
    SLogin r(InStream{body, 0});
    // A refusal leaves the state at Pending, so the close that follows it still counts the
    // connection as ended by the server.
    if (r.success) {
      state_[c.slot] = Logged;
    } else {
      faults_.add("extra login refused: " + r.message);
    }
  }
  void on_closed(Conn& c, int err) override {
    // ECONNREFUSED means that the connection was never established; any other end is put down to
    // the server closing it. A connection that had logged in keeps its state and is reported as a
    // fault, since a served client must not be dropped to make room.
    if (state_[c.slot] == Pending) state_[c.slot] = err == ECONNREFUSED ? Refused : Closed;
    if (state_[c.slot] == Logged) faults_.add("an extra client was ended after its login");
  }

  // conns_ and state_ are sized from extra_ in the constructor. Members are initialised in the
  // order of their declaration, so extra_ has to stay above them.
  int port_, hold_, extra_;
  int64_t seconds_;
  // Nothing is sent while the server is out of descriptors: the extra
  // clients only connect, the held ones are checked afterwards.
  bool quiet_;
  std::vector<Conn> conns_;
  std::vector<State> state_;
  Net net_;
  Faults faults_;
};

}  // namespace

int badinput_main(const Args& a) {
  return BadInput(a).run();
}

int exhaust_main(const Args& a) {
  return Exhaust(a).run();
}

// After the setup tool changed the file: an administrator's "reload" makes
// the server take the new settings and administrators.
int reload_main(const Args& a) {
  const int port = static_cast<int>(a.num("port", 0));
  const std::string server_user = a.str("server-user", "server");
  Faults faults;
  SyncConn admin;
  std::string reason, body;
  if (!admin.connect(port) || !admin.login(a.str("admin"), a.str("admin-password"), reason)) {
    faults.add("the administrator cannot log in: " + reason);
    say("reload: faults=" + std::to_string(faults.count));
    return 1;
  }
  admin.send(UMessageUser(server_user, "reload"));
  bool reloaded = false;
  // Messages from other users are skipped; the first one from the server's user decides, and its
  // text must match exactly.
  while (admin.expect(codes::MessageUser, body, 5000)) {
    SMessageUser m(InStream{body, 0});
    if (m.user != server_user) continue;
    reloaded = m.message == "Configuration and admins list reloaded";
    if (!reloaded) faults.add("reload answered: " + shown(m.message));
    break;
  }
  if (!reloaded) faults.add("no answer to reload");
  // Each of the following checks runs only when its option is given: 0 or an empty string skips
  // it.
  const int32_t max_size = static_cast<int32_t>(a.num("max-size", 0));
  if (max_size > 0) {
    SyncConn c;
    std::size_t got = 0;
    if (!c.connect(port) || !c.login("rl_probe", "pw", reason)) {
      faults.add("rl_probe cannot log in: " + reason);
    } else {
      // The accepted size has to go first, as the oversized body is expected to end the
      // connection. With a new limit of 20000, 20000 bytes must be served and 20001 must not.
      c.send(fault::frame_of(search_of_size(max_size)));
      if (!c.probe()) faults.add(fmt("a body of the new limit %d was not accepted", max_size));
      c.send(fault::frame_of(search_of_size(max_size + 1)));
      if (!c.wait_closed(3000, got))
        faults.add(fmt("a body one byte over the new limit %d was accepted", max_size));
    }
  }
  const std::string banned = a.str("banned");
  if (!banned.empty()) {
    SyncConn c;
    // Being turned away is not sufficient: the cause must be "Banned", so a wrong password or a
    // bad name does not pass for a ban. The passwords follow the rule "pw-" plus the name.
    if (!c.connect(port) || c.login(banned, "pw-" + banned, reason) || reason != "Banned")
      faults.add("the banned " + banned + " was not refused with Banned: " + shown(reason));
  }
  const std::string new_admin = a.str("new-admin");
  if (!new_admin.empty()) {
    SyncConn c;
    if (!c.connect(port) || !c.login(new_admin, "pw-" + new_admin, reason)) {
      faults.add("the new administrator cannot log in: " + reason);
    } else {
      // The command serves as the test of rank: an answer containing "connected users." shows that
      // the server treats this account as an administrator, which a successful login alone would
      // not.
      c.send(UMessageUser(server_user, "nbusers"));
      bool answered = false;
      while (c.expect(codes::MessageUser, body, 5000)) {
        SMessageUser m(InStream{body, 0});
        if (m.user != server_user) continue;
        answered = m.message.find("connected users.") != std::string::npos;
        break;
      }
      if (!answered) faults.add(new_admin + ", added by the setup tool, is not an administrator");
    }
  }
  say(fmt("reload: reloaded=%d faults=%d", reloaded ? 1 : 0, faults.count));
  return faults.count == 0 ? 0 : 1;
}

int conf_main(const Args& a) {
  if (a.pos.empty()) throw std::runtime_error("conf needs a database path");
  Sdb db(a.pos[0]);
  // Pairs are applied one by one, from left to right. A malformed or unknown one throws, and the
  // pairs before it have by then been handed to the database.
  for (std::size_t i = 1; i < a.pos.size(); ++i) {
    const std::string& kv = a.pos[i];
    // Splits at the first '=', so the value may contain more of them: "motd=a=b" sets motd to
    // "a=b".
    const auto eq = kv.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not key=value: " + kv);
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    // Adds an administrator instead of setting a field, so the key may be given several times.
    if (key == "admin") {
      db.add_admin(value, 0);
    } else if (key == "motd" || key == "server_user") {
      // The explicit string_view passes the value on as text, while the numeric settings below
      // pass an int. std::stoi throws when the value does not start with a number or does not fit.
      db.conf_set_field(key, std::string_view(value));
    } else if (key == "port" || key == "max_users" || key == "max_message_size" ||
               key == "max_offline_pms" || key == "case_insensitive") {
      db.conf_set_field(key, std::stoi(value));
    } else {
      throw std::runtime_error("unknown setting " + key);
    }
  }
  return 0;
}

int dbcheck_main(const Args& a) {
  if (a.pos.size() < 2) throw std::runtime_error("dbcheck needs a database and a names file");
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error; otherwise a mistyped path would produce
  // an empty database. SQLite may hand out a handle even when opening fails, so it is closed
  // before the throw; closing a null one does nothing.
  if (sqlite3_open_v2(a.pos[0].c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + a.pos[0]);
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  // Waits up to 5 seconds for a lock held by another process instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  Faults faults;
  std::string integrity;
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check;", -1, &s, nullptr);
    // A sound database gives the single row "ok"; otherwise each problem is a row, and they are
    // joined with "; ". If the statement could not be prepared, `s` is null and the text stays
    // empty, which is not "ok" and so counts as a fault.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      if (!integrity.empty()) integrity += "; ";
      integrity += t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
  }
  if (integrity != "ok") faults.add("integrity_check: " + integrity);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM users WHERE username = ?;", -1, &q, nullptr);
  // Preparing fails when the table or column does not exist, so this is also the check for the
  // schema.
  if (!q) throw std::runtime_error("no users table");
  std::ifstream names(a.pos[1]);
  std::string name;
  long listed = 0, found = 0;
  while (std::getline(names, name)) {
    ++listed;
    // SQLITE_TRANSIENT makes SQLite take its own copy, as getline() reuses the buffer of `name`.
    // The explicit length binds the whole line, whatever bytes it holds.
    sqlite3_bind_text(q, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int(q, 0) >= 1) {
      ++found;
    } else {
      faults.add("accepted login " + name + " has no account");
    }
    // A statement that has been stepped must be reset before a new value can be bound to it;
    // without this the second name would not be looked up.
    sqlite3_reset(q);
  }
  // Must come before `db` goes out of scope: sqlite3_close() refuses to close a connection that
  // still has an open statement.
  sqlite3_finalize(q);
  say(fmt("dbcheck: integrity=%s accepted=%ld found=%ld", integrity.c_str(), listed, found));
  return faults.count == 0 ? 0 : 1;
}

// A port for a listener, below the kernel's range for outgoing connections:
// one chosen inside it can be taken by any connection another program opens
// before the server binds it, and a suite that opens thousands of
// connections (each then in TIME_WAIT for a minute) takes most of that range
// at once. Below it only another listener can take the port. Falls back to a
// port of the kernel's choice when none is free there.
int freeport_main() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 2048) low = lo;
    std::fclose(f);
  }
  const int first = std::max(1024, low - 12000);
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> pick(first, low - 1);
  const auto try_bind = [](int port) -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int got = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      got = ntohs(a.sin_port);
    ::close(fd);
    return got;
  };
  int port = -1;
  for (int i = 0; i < 200 && port < 0; ++i) port = try_bind(pick(rng));
  if (port < 0) port = try_bind(0);
  if (port < 0) throw std::runtime_error("no free port");
  say(std::to_string(port));
  return 0;
}

// pmsend: pairs of users, each sender keeping `window` private messages on
// their way to its recipient, who never acknowledges. Every message a
// recipient is shown is written to the output file at once ("recipient id
// text"), so the list survives whatever happens to the server; the mode ends
// when the server goes.
int pmsend_main(const Args& a) {
  const int port = static_cast<int>(a.num("port", 0));
  const int pairs = static_cast<int>(a.num("pairs", 10));
  const int window = static_cast<int>(a.num("window", 8));
  const int64_t end = now_ms() + a.num("seconds", 10) * 1000;
  const std::string prefix = a.str("prefix", "pm");
  // Opened for appending and not truncated, so lines of an earlier run stay in the file. Plain
  // write() is used for the records, so no line waits in a buffer of this process if it is killed.
  const int out = ::open(a.str("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + a.str("out"));
  Faults faults;
  std::vector<std::unique_ptr<SyncConn>> senders, recipients;
  std::string reason;
  for (int i = 0; i < pairs; ++i) {
    for (auto* list : {&senders, &recipients}) {
      auto c = std::make_unique<SyncConn>();
      // With the default prefix the names are pms0, pmr0, pms1 and so on. pmcheck logs in again by
      // these names with "pw-" plus the name, so the rule must be the same in both modes.
      const std::string name = prefix + (list == &senders ? "s" : "r") + std::to_string(i);
      if (!c->connect(port) || !c->login(name, "pw-" + name, reason))
        throw std::runtime_error(name + " cannot log in: " + reason);
      list->push_back(std::move(c));
    }
  }
  int64_t sent = 0, shown = 0;
  bool gone = false;
  // Advancing by `window` keeps the texts of a sender distinct. With a window of 8 the first round
  // of sender 0 is m0-0 to m0-7, the second m0-8 to m0-15.
  for (int64_t seq = 0; !gone && now_ms() < end; seq += window) {
    for (int i = 0; i < pairs && !gone; ++i)
      for (int k = 0; k < window && !gone; ++k) {
        const std::string text = fmt("m%d-%lld", i, static_cast<long long>(seq + k));
        // A failed send is taken as the end of the server, which is an expected way for this mode
        // to finish and not a fault.
        gone = !senders[i]->send(UMessageUser(prefix + "r" + std::to_string(i), text));
        sent += gone ? 0 : 1;
      }
    // Each recipient is read before the next round is sent, which is what bounds the messages
    // under way.
    for (int i = 0; i < pairs && !gone; ++i)
      for (int k = 0; k < window; ++k) {
        int32_t code = 0;
        std::string body;
        const SyncConn::Got got = recipients[i]->read(3000, code, body);
        if (got != SyncConn::Got::Frame) {
          gone = true;
          break;
        }
        if (code != codes::MessageUser) continue;
        SMessageUser m(InStream{body, 0});
        // pmcheck splits this line at white space, so neither the name nor the text may contain
        // any. An example is "pmr0 17 m0-5".
        const std::string line = fmt("%sr%d %d %s\n", prefix.c_str(), i, m.id, m.message.c_str());
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          faults.add("cannot record a shown message");
        ++shown;
      }
  }
  ::close(out);
  say(fmt("pmsend: sent=%lld shown=%lld%s", static_cast<long long>(sent),
          static_cast<long long>(shown), gone ? " server_gone=1" : ""));
  // A run in which no message was shown fails, because it would leave pmcheck nothing to compare.
  return faults.count == 0 && shown > 0 ? 0 : 1;
}

// pmcheck: every message listed in the file of pmsend is held: its
// recipient, logging in, is sent it again with the same id and text.
int pmcheck_main(const Args& a) {
  const int port = static_cast<int>(a.num("port", 0));
  // Recipient to the set of (id, text) pairs shown to it. Being a set, it counts a line that
  // appears twice once.
  std::map<std::string, std::set<std::pair<int32_t, std::string>>> shown;
  std::ifstream in(a.str("shown"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string who, text;
    int32_t id = 0;
    // A line without all three words is ignored, for example a last line cut off after the id.
    if (words >> who >> id >> text) shown[who].emplace(id, text);
  }
  Faults faults;
  std::size_t expected = 0, missing = 0;
  for (const auto& [who, messages] : shown) {
    expected += messages.size();
    SyncConn c;
    std::string reason;
    if (!c.connect(port) || !c.login(who, "pw-" + who, reason)) {
      faults.add(who + " cannot log in: " + reason);
      continue;
    }
    // The held messages come with the login, before the answer to this.
    c.send(UGetPeerAddress("-pmcheck-"));
    std::set<std::pair<int32_t, std::string>> replayed;
    std::set<int32_t> ids;
    int32_t code = 0;
    std::string body;
    // The loop ends with the answer to the mark or when no further frame comes; the test after it
    // tells the two apart.
    while (c.read(5000, code, body) == SyncConn::Got::Frame && code != codes::GetPeerAddress) {
      if (code != codes::MessageUser) continue;
      SMessageUser m(InStream{body, 0});
      // The replay may hold more than the file lists, since a message can be stored without having
      // been shown. Only listed messages that are absent count as missing.
      replayed.emplace(m.id, m.message);
      // Ids are kept apart from the pairs, so an id that returns with a different text is also
      // noticed.
      if (!ids.insert(m.id).second) faults.add(fmt("%s: id %d replayed twice", who.c_str(), m.id));
    }
    if (code != codes::GetPeerAddress) faults.add(who + ": no end to the replay");
    for (const auto& m : messages)
      if (replayed.find(m) == replayed.end()) {
        ++missing;
        faults.add(fmt("%s was shown %d \"%s\" and it is no longer held", who.c_str(), m.first,
                       m.second.c_str()));
      }
  }
  say(fmt("pmcheck: recipients=%zu shown=%zu missing=%zu", shown.size(), expected, missing));
  // An empty or unreadable list gives expected = 0 and fails, so a run that compared nothing does
  // not pass.
  return faults.count == 0 && expected > 0 ? 0 : 1;
}

}  // namespace fault
