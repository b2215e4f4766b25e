#include "client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "defines.h"
#include "pm.h"
#include "room.h"
#include "server.h"

// Invariants of a FrameReader:
// - data()[pos_..end_) are the bytes received and not yet handled, beginning
//   at the first byte of the current frame; once its length has been
//   accepted (header_ok_), frame_len_ is that length;
// - the bytes are in buf_, with buf_.size() == end_, except while a large
//   body is read straight into big_: big_ then holds the current frame from
//   pos_ 0, buf_ is empty, and big_ has room for at most twice the bytes
//   received (or its first step), never more than the frame;
// - nothing is read while a whole frame is held (fill), so what a connection
//   keeps stays within one frame and one read.
// Invariants of a FrameQueue:
// - q_[head_..] are whole frames not yet written, the first from off_; bytes_
//   is their unsent byte count; the slots before head_ are empty and never
//   more than half the queue after a write that found the socket full;
// - while behind_max_known_, behind_max_ is the largest of q_[head_ + 1..].
// Invariants of a connection: its output is empty once it is doomed or a
// write has failed, and it queues nothing more; only a refused login's one
// reply (replace_output) is queued while doomed.
// Invariant of the user: while `registered`, every name in watch_list, rooms,
// liked_things and hated_things has this User in the matching index set.

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string dotted(int32_t ip) {
  const auto v = static_cast<uint32_t>(ip);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

}  // namespace

User::User(Server& server, Fd socket, int32_t ip)
    : ip(ip),
      connected_at(zclock::now_ms()),
      last_message_at(connected_at),
      socket(std::move(socket)),
      server(server) {}

User::~User() = default;

std::size_t User::buffer_bytes() const {
  return in_.buffer_bytes() + out_.buffer_bytes();
}

std::string User::display_name() const {
  return name.empty() ? dotted(ip) : name;
}

// --- Statistics and status ---

std::string User::list_joined_rooms() {
  std::string out;
  for (Room* r : joined_rooms()) {
    out += r->name;
    out += ' ';
  }
  return out;
}

void User::calc_speed(int32_t reported) {
  if (download_number == 0) {
    speed = reported;
    download_number = 1;
  } else {
    // 32-bit arithmetic that wraps around, done on unsigned values so that
    // the wrap is defined; the division truncates toward zero.
    const auto sum =
        static_cast<int32_t>(static_cast<uint32_t>(speed) * static_cast<uint32_t>(download_number) +
                             static_cast<uint32_t>(reported));
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(download_number) + 1u);
    // A stored count of -1 would divide by zero: the report then starts a new average.
    speed = count == 0
                ? reported
                : static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(sum) / count));
    download_number = count;
  }
  send_to_watching(
      SGetUserStats(name, speed, download_number, something, shared_files, shared_folders));
  server.db.user_update_field(name, "speed", speed);
}

void User::set_shared_files(int32_t count) {
  shared_files = count;
  server.db.user_update_field(name, "files", count);
}

void User::set_shared_folders(int32_t count) {
  shared_folders = count;
  server.db.user_update_field(name, "folders", count);
}

void User::set_status(int32_t s) {
  status = s;
  send_to_watching(SGetUserStatus(name, s));
}

// --- The user's own sets, mirrored in the indexes while registered ---

void User::add_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index,
                     std::string_view key) {
  if (set.find(key) != set.end()) return;
  set.emplace(key);
  if (registered) UserIndex::link(index, key, this);
}

void User::remove_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index,
                        std::string_view key) {
  auto it = set.find(key);
  if (it == set.end()) return;
  // Unlinked first: `key` may be a view of the element erased.
  if (registered) UserIndex::unlink(index, key, this);
  set.erase(it);
}

// --- Private messages ---

void User::send_pm(const PM& pm) {
  const auto ts = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pm.timestamp)));
  send_message(SMessageUser(pm.id, ts, pm.from, pm.message));
}

void User::deliver_pm(const PM& pm) {
  if (replay_at_ < replay_.size())
    replay_.push_back(pm.id);  // after the replay under way, in order of arrival
  else
    send_pm(pm);
}

void User::feed_replay() {
  // The frames queued here may be written at once, and writing calls this
  // again: the outer call goes on with the loop.
  if (feeding_replay_ || replay_at_ == replay_.size()) return;
  feeding_replay_ = true;
  while (replay_at_ < replay_.size() && out_.bytes() < defines::replay_window && !loop.doomed &&
         !write_error_) {
    // A record acknowledged before it was replayed (its id guessed) is gone.
    const PM* pm = PM::get_pm(replay_[replay_at_++]);
    if (pm && pm->to == name) send_pm(*pm);
  }
  if (replay_at_ == replay_.size()) {
    std::vector<int32_t>().swap(replay_);
    replay_at_ = 0;
  }
  feeding_replay_ = false;
}

// --- Privileges ---

std::string User::print_privileges() const {
  return privileges <= 0 ? std::string("None") : print_length(privileges);
}

void User::add_privileges(int32_t seconds) {
  privileges = clamp32(std::max<int64_t>(0, static_cast<int64_t>(privileges) + seconds));
  server.db.user_update_field(name, "privileges", privileges);
}

void User::update_privileges() {
  const int64_t now = zclock::now_s();
  const int64_t left = static_cast<int64_t>(privileges) - (now - privileges_updated_at);
  privileges = clamp32(std::max<int64_t>(0, left));
  privileges_updated_at = now;
  server.db.user_update_field(name, "privileges", privileges);
}

int32_t User::get_privileges() {
  update_privileges();
  return privileges;
}

// --- Interests ---

void User::add_thing_he_likes(std::string_view item) {
  add_entry(liked_things, server.index.likers, item);
}

void User::del_thing_he_likes(std::string_view item) {
  remove_entry(liked_things, server.index.likers, item);
}

void User::add_thing_he_hates(std::string_view item) {
  add_entry(hated_things, server.index.haters, item);
}

void User::del_thing_he_hates(std::string_view item) {
  remove_entry(hated_things, server.index.haters, item);
}

namespace {

// The agreement weight of every other registered user that shares an item
// with `a`, as the definition computes it: a's liked items, then a's hated
// items, each in a's own set order; per item +1 for the same opinion, then -1
// for the opposite one unless the weight is 0. Only the users found through
// a's items can move away from 0, so only they are visited.
std::unordered_map<User*, int64_t> agreement(User& a) {
  std::unordered_map<User*, int64_t> w;
  const UserIndex& idx = a.server.index;
  auto pass = [&](const NameSet& mine, const NameMap<std::unordered_set<User*>>& same,
                  const NameMap<std::unordered_set<User*>>& opposite) {
    for (const std::string& t : mine) {
      auto s = same.find(t);
      auto o = opposite.find(t);
      const std::unordered_set<User*>* opp = o == opposite.end() ? nullptr : &o->second;
      if (s != same.end()) {
        for (User* u : s->second) {
          if (u == &a) continue;
          int64_t& v = w[u];
          ++v;
          if (opp && opp->count(u) && v > 0) --v;
        }
      }
      if (opp) {
        const std::unordered_set<User*>* sm = s == same.end() ? nullptr : &s->second;
        for (User* u : *opp) {
          if (u == &a || (sm && sm->count(u))) continue;  // already done above
          auto e = w.find(u);
          if (e != w.end() && e->second > 0) --e->second;
        }
      }
    }
  };
  pass(a.liked_things, idx.likers, idx.haters);
  pass(a.hated_things, idx.haters, idx.likers);
  return w;
}

}  // namespace

IntMap User::get_recommendations() {
  std::unordered_map<std::string, int64_t> sums;
  for (const auto& [u, w] : agreement(*this)) {
    if (w <= 0) continue;
    for (const std::string& t : u->liked_things) sums[t] += w;
  }
  IntMap out;
  out.reserve(sums.size());
  for (auto& [t, v] : sums) out.emplace(t, clamp32(v));
  return out;
}

IntMap User::get_similar_users() {
  IntMap out;
  for (const auto& [u, w] : agreement(*this))
    if (w > 0) out.emplace(u->name, clamp32(w));
  return out;
}

IntMap User::get_item_recommendations(std::string_view item) {
  IntMap out;
  auto l = server.index.likers.find(item);
  if (l == server.index.likers.end()) return out;
  for (User* u : l->second) {
    if (u == this || u->hates(item)) continue;
    for (const std::string& t : u->liked_things) ++out[t];
  }
  return out;
}

std::vector<std::string> User::get_item_similar_users(std::string_view item) {
  std::vector<std::string> out;
  auto l = server.index.likers.find(item);
  if (l == server.index.likers.end()) return out;
  for (User* u : l->second)
    if (u != this) out.push_back(u->name);
  return out;
}

// --- Watch relation ---

std::string User::list_watching() {
  std::string out;
  for (const auto& [n, u] : watching()) {
    out += u->name;
    out += ' ';
  }
  return out;
}

std::string User::list_watched_by() {
  std::string out;
  for (User* u : watched_by()) {
    out += u->name;
    out += ' ';
  }
  return out;
}

void User::send_to_watching(const Message& message) {
  std::vector<User*> to = watched_by();
  if (to.empty()) return;
  auto frame = message.frame();
  for (User* u : to) u->send_frame(frame);
}

void User::watch(std::string_view n) {
  add_entry(watch_list, server.index.watchers_of, n);
}

void User::unwatch(std::string_view n) {
  remove_entry(watch_list, server.index.watchers_of, n);
}

std::vector<User*> User::watched_by() {
  std::vector<User*> out;
  if (!server.find_user(name)) return out;
  UserIndex& idx = server.index;
  const uint64_t stamp = ++idx.stamp;
  auto take = [&](const std::unordered_set<User*>& who) {
    for (User* u : who) {
      if (u->mark == stamp) continue;
      u->mark = stamp;
      out.push_back(u);
    }
  };
  if (auto w = idx.watchers_of.find(name); w != idx.watchers_of.end()) take(w->second);
  if (auto m = Room::member_of.find(name); m != Room::member_of.end()) {
    for (Room* r : m->second)
      if (auto h = idx.holders_of.find(r->name); h != idx.holders_of.end()) take(h->second);
  }
  return out;
}

NameMap<User*> User::watching() {
  NameMap<User*> out;
  for (const std::string& n : watch_list)
    if (User* u = server.get_user(n)) out.insert_or_assign(n, u);
  for (Room* r : joined_rooms())
    for (User* u : r->users()) out.insert_or_assign(u->name, u);
  return out;
}

void User::join_room(std::string_view room) {
  add_entry(rooms, server.index.holders_of, room);
}

void User::leave_room(std::string_view room) {
  remove_entry(rooms, server.index.holders_of, room);
}

std::vector<Room*> User::joined_rooms() {
  std::vector<Room*> out;
  for (const std::string& r : rooms)
    if (Room* room = Room::get_room(r)) out.push_back(room);
  return out;
}

// --- End of presence ---

void User::exit() {
  if (!logged_in) return;
  update_privileges();
  leave();
  if (!name.empty()) {
    print_line("User " + std::string(defines::blue) + defines::visible(name) +
               std::string(defines::black) + " has quit.");
  }
}

void User::take_back_login() {
  if (logged_in) leave();
}

void User::leave() {
  // By name: leaving may destroy a room, and only that room.
  std::vector<std::string> names;
  for (Room* r : joined_rooms()) names.push_back(r->name);
  for (const std::string& r : names)
    if (Room* room = Room::get_room(r)) room->leave(*this);
  logged_in = false;
  std::vector<int32_t>().swap(replay_);  // a later login replays afresh
  replay_at_ = 0;
  set_status(Offline);
}

void User::replace_output(std::shared_ptr<const std::string> frame) {
  // A frame written in part (a connection that logged in before, under
  // another name) is finished first: the peer must not read half a frame.
  out_.drop_unstarted();
  std::vector<int32_t>().swap(replay_);
  replay_at_ = 0;
  // Written by whatever flush reaches the connection next, or as it closes:
  // it may be in the middle of a flush list now, which must not change.
  if (!write_error_) out_.push(std::move(frame));
}

// --- FrameQueue ---

void FrameQueue::push(std::shared_ptr<const std::string>&& frame) {
  const std::size_t size = frame->size();
  if (empty()) {
    behind_max_ = 0;  // the frame goes first: nothing waits behind it
    behind_max_known_ = true;
  } else if (behind_max_known_) {
    behind_max_ = std::max(behind_max_, size);
  }
  bytes_ += size;
  q_.push_back(std::move(frame));
}

bool FrameQueue::over_cap(std::size_t cap) {
  if (bytes_ <= cap) return false;
  // The largest waiting frame does not count: a single frame larger than the
  // cap (a big room's member table) never ends a client by itself. The
  // largest behind the first is kept up as frames are queued and looked for
  // again only after the first has gone, so a queue near the cap is not
  // scanned whole for every frame pushed.
  if (!behind_max_known_) {
    behind_max_ = 0;
    for (std::size_t i = head_ + 1; i < q_.size(); ++i)
      behind_max_ = std::max(behind_max_, q_[i]->size());
    behind_max_known_ = true;
  }
  const std::size_t largest = std::max(q_[head_]->size() - off_, behind_max_);
  return bytes_ - largest > cap;
}

int FrameQueue::gather(iovec* iov, int max) const {
  return gather_at({head_, off_}, iov, max);
}

int FrameQueue::gather_at(Cursor at, iovec* iov, int max) const {
  int cnt = 0;
  for (std::size_t i = at.head; i < q_.size() && cnt < max; ++i, ++cnt) {
    const std::string& f = *q_[i];
    const std::size_t off = i == at.head ? at.off : 0;
    iov[cnt].iov_base = const_cast<char*>(f.data() + off);
    iov[cnt].iov_len = f.size() - off;
  }
  return cnt;
}

void FrameQueue::step(Cursor& at, std::size_t n) const {
  while (n > 0) {
    const std::size_t rest = q_[at.head]->size() - at.off;
    if (n < rest) {
      at.off += n;
      return;
    }
    n -= rest;
    ++at.head;
    at.off = 0;
  }
}

void FrameQueue::advance(std::size_t n) {
  Cursor at{head_, off_};
  step(at, n);
  bytes_ -= n;
  // The frames written whole go; the one that was behind the first may now lead.
  if (at.head != head_) behind_max_known_ = false;
  for (; head_ < at.head; ++head_) q_[head_].reset();
  off_ = at.off;
}

void FrameQueue::shed_written() {
  // Once the written frames' slots are half the queue they go, each slot
  // moved once on average: a reader that lags without ever catching up keeps
  // a queue the size of what waits, not of everything it was ever sent.
  if (head_ == 0 || head_ * 2 < q_.size()) return;
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

FrameQueue::Wrote FrameQueue::write_to(int fd, int* err) {
  std::size_t written = 0;
  const Wrote w = send(fd, err, &written);
  settle(written);
  return w;
}

FrameQueue::Wrote FrameQueue::send(int fd, int* err, std::size_t* written) const {
  constexpr int max_iov = 256;
  Cursor at{head_, off_};
  *written = 0;
  while (*written < bytes_) {
    iovec iov[max_iov];
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(gather_at(at, iov, max_iov));
    const ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wrote::Full;
      *err = errno;
      return Wrote::Failed;
    }
    step(at, static_cast<std::size_t>(n));
    *written += static_cast<std::size_t>(n);
  }
  return Wrote::All;
}

void FrameQueue::settle(std::size_t written) {
  advance(written);
  if (empty())
    clear();
  else
    shed_written();
}

void FrameQueue::clear() {
  std::vector<std::shared_ptr<const std::string>>().swap(q_);
  head_ = 0;
  off_ = 0;
  bytes_ = 0;
  behind_max_ = 0;
  behind_max_known_ = true;
}

void FrameQueue::drop_unstarted() {
  if (empty() || off_ == 0) {
    clear();
    return;
  }
  std::shared_ptr<const std::string> part = std::move(q_[head_]);
  const std::size_t left = part->size() - off_;
  std::vector<std::shared_ptr<const std::string>>().swap(q_);
  q_.push_back(std::move(part));
  head_ = 0;  // off_ still counts what of it was written
  bytes_ = left;
  behind_max_ = 0;
  behind_max_known_ = true;
}

// --- FrameReader ---

void BodyBuffer::grow(std::size_t want) {
  if (want <= size_) return;
  void* p = std::realloc(data_, want);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  size_ = want;
}

void BodyBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

std::size_t FrameReader::buffer_bytes() const {
  return (buf_.capacity() == std::string().capacity() ? 0 : buf_.capacity() + 1) + big_.size();
}

std::size_t FrameReader::body_bytes_held() const {
  const std::size_t avail = end_ - pos_;
  return avail < 4 ? 0 : avail - 4;
}

FrameReader::Held FrameReader::held(int32_t max_body) {
  const std::size_t avail = end_ - pos_;
  if (avail < 4) return Held::Nothing;
  if (!header_ok_) {
    const int32_t len = read_le32(data() + pos_);
    if (len < 0 || len > max_body) return Held::BadLength;
    header_ok_ = true;
    frame_len_ = len;
    ++accepted_;
  }
  return avail - 4 >= static_cast<std::size_t>(frame_len_) ? Held::Frame : Held::Nothing;
}

void FrameReader::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  end_ -= pos_;
  pos_ = 0;
}

std::span<char> FrameReader::body_room(std::size_t scratch_size) {
  compact();
  const std::size_t have = end_;
  const std::size_t whole = 4 + static_cast<std::size_t>(frame_len_);
  const std::size_t need = header_ok_ ? whole - have : 0;
  if (need <= scratch_size && !big_) return {};
  // A large body is read straight into a buffer of its own, which doubles
  // whenever the bytes received fill it: what a connection holds follows
  // what it has sent, whatever length it announced.
  if (!big_) {
    big_.grow(std::min(whole, std::max(2 * have, 2 * scratch_size)));
    std::memcpy(big_.data(), buf_.data(), have);
    std::string().swap(buf_);
  } else if (have == big_.size()) {
    big_.grow(std::min(whole, 2 * big_.size()));
  }
  return {big_.data() + have, std::min(need, big_.size() - have)};
}

void FrameReader::commit(std::size_t n) {
  end_ += static_cast<uint32_t>(n);
}

void FrameReader::append(std::string_view bytes, int32_t max_body) {
  compact();
  const std::size_t have = end_;
  std::size_t take = bytes.size();
  if (!header_ok_ && have < 4 && have + take >= 4) {
    // The length is checked before any of the body is kept.
    char len_bytes[4];
    std::memcpy(len_bytes, buf_.data(), have);
    std::memcpy(len_bytes + have, bytes.data(), 4 - have);
    const int32_t len = read_le32(len_bytes);
    if (len < 0 || len > max_body) take = 4 - have;
  }
  buf_.append(bytes.data(), take);
  end_ += static_cast<uint32_t>(take);
}

FrameReader::Held FrameReader::fill(int fd, std::span<char> scratch, int32_t max_body) {
  Held h = held(max_body);
  if (h != Held::Nothing || ended_) return h;
  ssize_t n;
  int err;
  if (std::span<char> room = body_room(scratch.size()); !room.empty()) {
    n = ::recv(fd, room.data(), room.size(), 0);
    err = errno;
    if (n > 0) commit(static_cast<std::size_t>(n));
  } else {
    n = ::recv(fd, scratch.data(), scratch.size(), 0);
    err = errno;
    if (n > 0) append({scratch.data(), static_cast<std::size_t>(n)}, max_body);
  }
  if (n == 0) {
    ended_ = true;
  } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
    ended_ = true;  // a failed read ends the stream like a close
  }
  return held(max_body);
}

std::string_view FrameReader::frame_body() const {
  return {data() + pos_ + 4, static_cast<std::size_t>(frame_len_)};
}

void FrameReader::pop_frame() {
  pos_ += 4 + static_cast<uint32_t>(frame_len_);
  header_ok_ = false;
  frame_len_ = 0;
  if (pos_ == end_) {
    // Nothing held: the buffer goes, so an idle connection keeps none.
    std::string().swap(buf_);
    big_.release();
    pos_ = 0;
    end_ = 0;
  }
}

// --- The connection's policy ---

void User::send_message(const Message& message) {
  send_frame(message.frame());
}

void User::send_frame_to_each(std::span<User* const> users,
                              const std::shared_ptr<const std::string>& frame) {
  // Two steps ahead: the marks and the queue of the eighth recipient on, and
  // the slot the frame goes to of the fourth, whose queue came in by now.
  constexpr std::size_t far = 8, near = 4;
  const std::size_t n = users.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + far < n) {
      const User* v = users[i + far];
      __builtin_prefetch(&v->write_error_, 1);
      __builtin_prefetch(&v->out_, 1);
    }
    if (i + near < n) users[i + near]->out_.prefetch_tail();
    users[i]->send_frame(frame);
  }
}

void User::send_frame(std::shared_ptr<const std::string> frame) {
  if (!frame || frame->empty() || loop.doomed || write_error_) return;
  out_.push(std::move(frame));
  server.count_frame();
  // The byte count alone settles almost every call without a look at the frames.
  if (out_.bytes() > defines::max_pending_output && out_.over_cap(defines::max_pending_output)) {
    print_line(defines::visible(display_name()) + " : too much output waiting (" +
               std::to_string(out_.bytes()) + " bytes), closing the connection as a slow consumer");
    out_.clear();
    server.mark_doomed(*this);
    return;
  }
  if (loop.writable_wanted) return;  // the socket is full; write readiness resumes it
  if (out_.bytes() >= Server::flush_threshold)
    flush();
  else
    server.mark_dirty(*this);
}

void User::flush(bool arm) {
  // What a client is shown is on disk first.
  if (out_.bytes() > 0) server.db.commit_pass();
  int err = 0;
  std::size_t written = 0;
  const FrameQueue::Wrote wrote = write_out(&err, &written);
  after_write(wrote, err, written, arm);
}

FrameQueue::Wrote User::write_out(int* err, std::size_t* written) const {
  return out_.send(socket.get(), err, written);
}

void User::after_write(FrameQueue::Wrote wrote, int err, std::size_t written, bool arm) {
  out_.settle(written);
  switch (wrote) {
    case FrameQueue::Wrote::Full:
      if (arm) server.want_write(*this, true);
      feed_replay();
      return;
    case FrameQueue::Wrote::Failed:
      write_failed(err);
      return;
    case FrameQueue::Wrote::All:
      if (loop.writable_wanted) server.want_write(*this, false);
      feed_replay();
      return;
  }
}

void User::write_failed(int err) {
  // Reported once; what is queued is dropped, and the connection ends when
  // the loop next reads it.
  if (!write_error_) print_line(defines::visible(name) + " : " + std::strerror(err));
  write_error_ = true;
  out_.clear();
  if (loop.writable_wanted) server.want_write(*this, false);
}

User::Held User::note_length(uint64_t before, Held h) {
  if (in_.lengths_accepted() != before) last_message_at = zclock::now_ms();
  return h;
}

bool User::needs_service() {
  if (in_.ended() || write_error_) return true;
  const uint64_t before = in_.lengths_accepted();
  return note_length(before, in_.held(server.max_message_size)) != Held::Nothing;
}

bool User::handle_frame() {
  bool keep = true;
  try {
    keep = proc_message(InStream{in_.frame_body(), 0});
  } catch (const std::exception& e) {
    // A failed request ends itself, not the connection or the server.
    print_line(Server::error_line(e));
  }
  in_.pop_frame();
  return keep;
}

bool User::recv_message() {
  if (write_error_) return false;
  const uint64_t before = in_.lengths_accepted();
  const Held h = note_length(
      before,
      in_.fill(socket.get(), {server.scratch(), Server::scratch_size}, server.max_message_size));
  switch (h) {
    case Held::BadLength:
      return false;
    case Held::Frame:
      return handle_frame();
    case Held::Nothing:
      break;
  }
  if (!in_.ended()) return true;
  if (in_.length_accepted()) {
    print_err_line("Couldn't read the whole message (" + std::to_string(in_.body_bytes_held()) +
                   "/" + std::to_string(in_.frame_length()) +
                   ")... the client is probably disconnected");
  }
  return false;
}

// --- The dispatcher ---

bool User::proc_message(InStream body) {
  if (body.data.size() < 4) return false;
  const int32_t code = read_le32(body.data.data());
  InStream in{body.data, 4};
  if (!logged_in) return code == codes::Login ? on_login(in) : false;
  switch (code) {
    case codes::Login:
      return true;  // already logged in: ignored
    case codes::SetWaitPort: {
      USetWaitPort m(in);
      port = m.port;
      break;
    }
    case codes::GetPeerAddress: {
      UGetPeerAddress m(in);
      if (User* u = server.get_user(m.user))
        send_message(SGetPeerAddress(u->name, u->ip, u->port));
      else
        send_message(SGetPeerAddress(m.user, 0, 0));
      break;
    }
    case codes::UserExists:
    case codes::AddUser:
      on_user_exists(in);
      break;
    case codes::GetUserStatus:
      on_get_user_status(in);
      break;
    case codes::SayChatroom: {
      USayChatroom m(in);
      if (Room* r = Room::get_room(m.room)) r->say(name, m.message);
      break;
    }
    case codes::JoinRoom: {
      UJoinRoom m(in);
      if (Server::check_string(m.room) && may_join(m.room)) Room::join_room(m.room, *this);
      break;
    }
    case codes::LeaveRoom: {
      ULeaveRoom m(in);
      if (Room* r = Room::get_room(m.room)) r->leave(*this);
      leave_room(m.room);
      send_message(SLeaveRoom(m.room));
      break;
    }
    case codes::ConnectToPeer: {
      UConnectToPeer m(in);
      if (User* u = server.get_user(m.user))
        u->send_message(SConnectToPeer(name, m.type, ip, port, m.token));
      break;
    }
    case codes::MessageUser:
      on_message_user(in);
      break;
    case codes::MessageAcked:
      on_message_acked(in);
      break;
    case codes::FileSearch: {
      UFileSearch m(in);
      server.do_FileSearch(m.token, m.text, name);
      break;
    }
    case codes::SetStatus: {
      USetStatus m(in);
      set_status(m.status);
      break;
    }
    case codes::ServerPing:
      send_message(SServerPing());
      break;
    case codes::SendSpeed: {
      USendSpeed m(in);
      if (User* u = server.get_user(m.user)) u->calc_speed(m.speed);
      break;
    }
    case codes::SharedFoldersFiles: {
      USharedFoldersFiles m(in);
      set_shared_folders(m.folders);
      set_shared_files(m.files);
      send_to_watching(
          SGetUserStats(name, speed, download_number, something, shared_files, shared_folders));
      break;
    }
    case codes::GetUserStats: {
      UGetUserStats m(in);
      int32_t sp, dl, so, fi, fo;
      server.db.get_user(m.user, sp, dl, so, fi, fo);
      send_message(SGetUserStats(m.user, sp, dl, so, fi, fo));
      break;
    }
    case codes::AddThingILike: {
      UAddThingILike m(in);
      add_thing_he_likes(m.item);
      break;
    }
    case codes::RemoveThingILike: {
      URemoveThingILike m(in);
      del_thing_he_likes(m.item);
      break;
    }
    case codes::AddThingIHate: {
      UAddThingIHate m(in);
      add_thing_he_hates(m.item);
      break;
    }
    case codes::RemoveThingIHate: {
      URemoveThingIHate m(in);
      del_thing_he_hates(m.item);
      break;
    }
    case codes::GetRecommendations:
      send_message(SGetRecommendations(get_recommendations()));
      break;
    case codes::GlobalRecommendations:
      send_message(SGetGlobalRecommendations(server.global_recommendations()));
      break;
    case codes::SimilarUsers:
      send_message(SSimilarUsers(get_similar_users()));
      break;
    case codes::ItemRecommendations: {
      UGetItemRecommendations m(in);
      send_message(SGetItemRecommendations(m.item, get_item_recommendations(m.item)));
      break;
    }
    case codes::ItemSimilarUsers: {
      UItemSimilarUsers m(in);
      send_message(SItemSimilarUsers(m.item, get_item_similar_users(m.item)));
      break;
    }
    case codes::RoomList:
      send_message(SRoomList(Room::room_stats()));
      break;
    case codes::SetRoomTicker: {
      USetRoomTicker m(in);
      if (Room* r = Room::get_room(m.room)) r->add_ticker(name, m.ticker);
      break;
    }
    case codes::AdminMessage: {
      if (!admin) break;  // ignored without being decoded
      UAdminMessage m(in);
      server.send_to_all(SAdminMessage(m.message));
      break;
    }
    case codes::AddToPrivileged:
      on_add_to_privileged(in);
      break;
    case codes::CheckPrivileges:
      send_message(SCheckPrivileges(get_privileges()));
      break;
    case codes::UserPrivileges: {
      UUserPrivileges m(in);
      if (User* u = server.get_user(m.user)) send_message(SUserPrivileges(u->name, u->privileges));
      break;
    }
    case codes::GivePrivileges:
      on_give_privileges(in);
      break;
    case codes::CantConnectToPeer: {
      UCantConnectToPeer m(in);
      if (User* u = server.get_user(m.user)) u->send_message(SCantConnectToPeer(m.token));
      break;
    }
    default:
      break;  // any other code is ignored
  }
  return true;
}

bool User::may_join(std::string_view room) {
  auto in = Room::member_of.find(name);
  if (in == Room::member_of.end() || in->second.size() < defines::max_rooms_per_user) return true;
  if (const Room* r = Room::get_room(room); r && r->find_user(name)) return true;  // a rejoin
  if (!told_room_bound_)
    print_line(defines::visible(name) + " : already in " +
               std::to_string(defines::max_rooms_per_user) + " rooms, further joins ignored");
  told_room_bound_ = true;
  return false;
}

void User::on_user_exists(InStream in) {
  UAddUser m(in);
  if (server.db.user_exists(m.user)) {
    send_message(SUserExists(m.user, 1));
    int32_t sp, dl, so, fi, fo;
    server.db.get_user(m.user, sp, dl, so, fi, fo);
    send_message(SGetUserStats(m.user, sp, dl, so, fi, fo));
    watch(m.user);
  } else if (m.user == server.server_user) {
    send_message(SUserExists(m.user, 1));
    send_message(SGetUserStats(m.user, 0, 0, 0, 0, 0));
  } else {
    send_message(SUserExists(m.user, 0));
  }
}

void User::on_get_user_status(InStream in) {
  UGetUserStatus m(in);
  if (User* u = server.get_user(m.user))
    send_message(SGetUserStatus(m.user, u->status));
  else if (server.db.user_exists(m.user))
    send_message(SGetUserStatus(m.user, Offline));
  else if (m.user == server.server_user)
    send_message(SGetUserStatus(m.user, Online));
  else
    send_message(SUserExists(m.user, 0));
}

void User::on_message_user(InStream in) {
  UMessageUser m(in);
  if (admin && m.user == server.server_user) {
    server.admin_message(*this, m.message);
  } else if (User* u = server.get_user(m.user)) {
    // Held until acknowledged: bounded like an offline recipient's store.
    if (PM::nb_messages(m.user) >= defines::max_held_pms) return;
    PM pm(m.message, name, m.user);
    PM::add_pm(pm);
    server.db.add_pm(pm.stored(), false);  // committed before the recipient is shown it
    u->deliver_pm(pm);
  } else if (server.db.user_exists(m.user)) {
    if (PM::nb_messages(m.user) >= server.max_offline_pms) return;
    PM pm(m.message, name, m.user);
    try {
      server.db.add_pm(pm.stored(), true);
    } catch (const std::exception& e) {
      // Only what is stored is held for an offline recipient.
      print_line(Server::error_line(e) + "; message from " + defines::visible(name) + " to " +
                 defines::visible(m.user) + " refused");
      return;
    }
    PM::add_pm(pm);
  }
}

void User::on_message_acked(InStream in) {
  UMessageAcked m(in);
  const PM* pm = PM::get_pm(m.id);
  if (!pm || pm->to != name) return;
  PM::del_pm(m.id);
  server.db.del_pm(m.id);
}

void User::on_add_to_privileged(InStream in) {
  if (!admin) return;  // ignored without being decoded
  UAddToPrivileged m(in);
  // Added directly, without a count-down or a floor; kept within 32 bits.
  if (User* u = server.get_user(m.user))
    u->privileges = clamp32(static_cast<int64_t>(u->privileges) + m.amount);
}

void User::on_give_privileges(InStream in) {
  UGivePrivileges m(in);
  if (m.days < 1 || m.days > std::numeric_limits<int32_t>::max() / 86400) return;
  const int32_t gift = m.days * 86400;
  if (!admin && gift > privileges) return;
  User* u = server.get_user(m.user);
  if (!u) return;
  u->privileges = gift;  // replaces what the receiver had
  if (!admin) privileges -= gift;
}

// --- The login handshake ---

bool User::on_login(InStream in) {
  ULogin request(in);
  // A banned address is refused before anything else is looked at, and
  // without a line: its ban printed one, and its end prints the count.
  const uint32_t address = static_cast<uint32_t>(ip);
  if (server.login_limit.refuses(address, zclock::now_ms())) {
    send_message(SLogin(0, LoginLimit::reason, 0, ""));
    return false;
  }
  // Begins the first line printed below: the login checks may print a store
  // line of their own, which must not land inside this one.
  std::string head = "User logging in : ";
  if (server.db.conf_get_int("case_insensitive") != 0) {
    std::string existing = server.db.get_insensitive_username(request.user);
    if (!existing.empty()) request.user = existing;
  }
  std::string error;
  if (!server.check_login(request.user, request.password, request.version, error, address)) {
    // An address out of new-account tokens printed its one line when it
    // was limited; its refusals print none.
    if (error != LoginLimit::accounts_reason)
      print_line(Server::refused_login_line(request.user, error));
    send_message(SLogin(0, error, 0, ""));
    // Only a wrong password is a guess; the other refusals check none.
    if (error == "Bad password") server.login_limit.failed(address, zclock::now_ms());
    return false;
  }
  // A new account (or one another login of this pass has just made) is
  // committed with the pass, before any of its output is written; the login
  // goes on now and is taken back should that commit fail. Known before
  // anything is queued: the commit may come with the first frame.
  if (const uint64_t ticket = server.db.pending_account(request.user))
    server.login_unconfirmed(*this, ticket);
  if (User* earlier = server.get_user(request.user); earlier && earlier->logged_in) {
    print_line(head + defines::visible(request.user) + " : Already logged in");
    head.clear();
    earlier->send_message(SRelogged());
    earlier->exit();
  }
  print_line(head + std::string(defines::blue) + defines::visible(request.user) +
             std::string(defines::black) + ", version " + std::to_string(request.version));
  return login(request);
}

bool User::login(ULogin& request) {
  const std::string motd = server.get_motd(request.user, request.version);
  // A connection ended under one name and logging in again under another
  // drops its earlier registration first: the registry keeps one entry per
  // User, and none for a connection that has closed.
  if (registered && name != request.user) server.del_user(*this);
  name = request.user;
  password = request.password;
  client_version = request.version;
  send_message(SLogin(1, motd, ip, password));
  logged_in = true;
  // Its first login: the connection no longer waits for one.
  if (!admitted) server.login_limit.logged_in(static_cast<uint32_t>(ip));
  admitted = true;
  if (!server.db.get_user(name, password, speed, download_number, shared_files, shared_folders,
                          privileges))
    throw std::runtime_error("User " + name + " does not exist.");
  privileges_updated_at = zclock::now_s();
  if (server.admins.find(name) != server.admins.end()) admin = true;
  if (admin) print_line(defines::visible(name) + " is an admin.");
  server.add_user(*this);
  send_message(SRoomList(Room::room_stats()));
  set_status(Online);
  // The held messages go out as the client reads them: queued all at once,
  // a large store would end its own recipient as a slow consumer.
  std::vector<int32_t>().swap(replay_);
  replay_at_ = 0;
  for (const PM* pm : PM::get_pms_for(name)) replay_.push_back(pm->id);
  feed_replay();
  return true;
}
