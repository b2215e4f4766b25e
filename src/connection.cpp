#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "defines.h"
#include "login_limit.h"
#include "metrics.h"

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
// Invariants of a Connection: its output is empty once it is doomed or a
// write has failed, and it queues nothing more; only replace_output queues
// while doomed.
// Invariant of a CarriedTransport: peer_written_ is never more than the
// holder was sent (sent()), so unwritten_away() is what was sent less it.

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
  metrics::values.frames_written.inc(at.head - head_);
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

FrameQueue::Wrote FrameQueue::send(int fd, int* err, std::size_t* written, std::size_t max) const {
  // Frames gathered into one sendmsg, within the kernel's IOV_MAX (1024); a
  // queue of more is written by as many calls as it takes.
  constexpr int max_iov = 256;
  Cursor at{head_, off_};
  *written = 0;
  const std::size_t want = std::min(bytes_, max);
  while (*written < want) {
    iovec iov[max_iov];
    msghdr mh{};
    mh.msg_iov = iov;
    int cnt = gather_at(at, iov, max_iov);
    // Cut at the limit: the last entry in part, those after it not at all.
    std::size_t room = want - *written;
    for (int i = 0; i < cnt; ++i) {
      if (iov[i].iov_len >= room) {
        iov[i].iov_len = room;
        cnt = i + 1;
        break;
      }
      room -= iov[i].iov_len;
    }
    mh.msg_iovlen = static_cast<std::size_t>(cnt);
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
  return want < bytes_ ? Wrote::Limited : Wrote::All;
}

void FrameQueue::settle(std::size_t written, bool keep_room) {
  advance(written);
  if (!empty()) {
    shed_written();
  } else if (keep_room && q_.capacity() <= kept_room) {
    q_.clear();
    head_ = 0;
    off_ = 0;
    behind_max_ = 0;
    behind_max_known_ = true;
  } else {
    clear();
  }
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

// --- Transports ---

void SocketTransport::flush(Connection& c, bool arm) {
  if (c.queued_output() > 0) c.store_caught_up(c.host().commit_before_output());
  int err = 0;
  std::size_t written = 0;
  const Connection::Wrote wrote = c.write_out(&err, &written);
  c.after_write(wrote, err, written, arm);
}

std::string SocketTransport::address_text(uint32_t reported) const {
  (void)reported;  // the socket knows its peer, and the port too
  // A connection reset by its peer may no longer have one: the reason is
  // shown instead.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return "unknown (" + errno_text(errno) + ")";
  if (a.sin_family != AF_INET) return "unknown (not an IPv4 address)";
  return ip_text(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

AddressOrigin SocketTransport::origin() const {
  return AddressOrigin::listener;
}

void SocketTransport::closing(Connection& c, bool last_write) {
  // A peer that has only shut down its sending side still reads.
  if (last_write) c.flush(false);
}

void CarriedTransport::deliver(FrameReader& in, std::string_view body, int32_t max_body) {
  // Nothing held and nothing waiting: it is the frame to handle next, read
  // in at once rather than set aside first.
  if (delivered_at_ == delivered_.size() && in.bytes_held() == 0) {
    read_in(in, body, max_body);
    return;
  }
  delivered_.emplace_back(body);
  delivered_bytes_ += 4 + body.size();
}

void CarriedTransport::read_in(FrameReader& in, std::string_view body, int32_t max_body) {
  char len[4];
  write_le32(len, static_cast<uint32_t>(body.size()));
  in.append({len, 4}, max_body);
  // A bad length keeps only its four bytes, as on a socket.
  if (in.held(max_body) != Held::BadLength) in.append(body, max_body);
}

CarriedTransport::Held CarriedTransport::take_delivered(FrameReader& in, int32_t max_body) {
  std::string& body = delivered_[delivered_at_];
  delivered_bytes_ -= 4 + body.size();
  read_in(in, body, max_body);
  if (++delivered_at_ == delivered_.size()) {
    // None left: an idle connection keeps no memory for them.
    std::vector<std::string>().swap(delivered_);
    delivered_at_ = 0;
  } else {
    std::string().swap(body);
    // The slots of frames taken go once they are half the queue: one that
    // never drains (its peer keeps it full) holds only what waits.
    if (2 * delivered_at_ >= delivered_.size()) {
      delivered_.erase(delivered_.begin(),
                       delivered_.begin() + static_cast<std::ptrdiff_t>(delivered_at_));
      delivered_at_ = 0;
    }
  }
  return in.held(max_body);
}

uint64_t CarriedTransport::sent(const Connection& c) const {
  return c.bytes_written() + sent_aside_ + shared_output(c);
}

std::size_t CarriedTransport::unwritten_away(const Connection& c) const {
  if (peer_ended_) return 0;
  const uint64_t to_holder = sent(c);
  return to_holder > peer_written_ ? static_cast<std::size_t>(to_holder - peer_written_) : 0;
}

bool CarriedTransport::peer_wrote(const Connection& c, uint64_t total) {
  if (total <= peer_written_) return false;
  // Never more than it was sent: a holder that counts wrong cannot make the
  // connection owe less than nothing.
  peer_written_ = std::min(total, sent(c));
  return true;
}

// --- Connection ---

Connection::Connection(ConnectionHost& host, std::unique_ptr<Transport> transport, int key)
    : host_(host), transport_(std::move(transport)), key_(key) {
  assert(transport_);
}

Connection::Connection(ConnectionHost& host, Fd socket) : host_(host), key_(socket.get()) {
  transport_ = std::make_unique<SocketTransport>(std::move(socket));
}

std::string Connection::cut_short_line() const {
  if (!in_.ended() || !in_.length_accepted() ||
      in_.body_bytes_held() >= static_cast<std::size_t>(in_.frame_length()))
    return {};
  return "Couldn't read the whole message (" + std::to_string(in_.body_bytes_held()) + "/" +
         std::to_string(in_.frame_length()) + ")... the client is probably disconnected";
}

int Connection::gather_writable(iovec* iov, int max, std::size_t* bytes) const {
  const int n = out_.gather(iov, max);
  // Barriers fall between whole frames, and nothing of a carried queue is
  // ever written in part.
  std::size_t left = writable_output();
  int k = 0;
  std::size_t total = 0;
  while (k < n && iov[k].iov_len <= left) {
    left -= iov[k].iov_len;
    total += iov[k].iov_len;
    ++k;
  }
  *bytes = total;
  return k;
}

void Connection::send_frame(std::shared_ptr<const std::string> frame) {
  if (!frame || frame->empty() || doomed_ || write_error_) return;
  out_.push(std::move(frame));
  metrics::values.deliveries.inc();
  // The byte count alone settles almost every call without a look at the frames.
  if (out_.bytes() > defines::max_pending_output && out_.over_cap(defines::max_pending_output)) {
    const std::size_t bytes = out_.bytes();
    out_.clear();
    output_dropped();
    metrics::values.slow_consumers.inc();
    host_.doomed(*this, bytes);
    return;
  }
  host_.queued(*this);
}

void Connection::send_durable_frame(std::shared_ptr<const std::string> frame, uint64_t seq) {
  if (!frame || frame->empty() || doomed_ || write_error_) return;
  if (seq > caught_up_) barriers_.push_back({written_total_ + out_.bytes(), seq});
  send_frame(std::move(frame));
}

void Connection::release_barriers() {
  std::size_t n = 0;
  while (n < barriers_.size() && barriers_[n].seq <= caught_up_) ++n;
  barriers_.erase(barriers_.begin(), barriers_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Connection::output_dropped() {
  barriers_.clear();
}

Connection::Wrote Connection::write_out(int* err, std::size_t* written) const {
  const int fd = transport_->fd();
  if (barriers_.empty()) return out_.send(fd, err, written);
  // Up to the first frame that waits for the store; store_caught_up has
  // taken off those that no longer wait.
  const std::size_t allowed = writable_output();
  if (allowed == 0) {
    *written = 0;
    return Wrote::Limited;
  }
  return out_.send(fd, err, written, allowed);
}

void Connection::after_write(Wrote wrote, int err, std::size_t written, bool arm) {
  // A queue emptied at every pass keeps its slots for the next.
  out_.settle(written, transport_->emptied_each_pass());
  written_total_ += written;
  metrics::values.bytes_written.inc(written);
  switch (wrote) {
    case Wrote::Limited:
      if (writable_wanted_) host_.want_write(*this, false);
      host_.waiting_for_store(*this);
      if (notify_written_) host_.written(*this);
      return;
    case Wrote::Full:
      if (arm) host_.want_write(*this, true);
      if (notify_written_) host_.written(*this);
      return;
    case Wrote::Failed:
      fail(err);
      return;
    case Wrote::All:
      if (writable_wanted_) host_.want_write(*this, false);
      if (notify_written_) host_.written(*this);
      return;
  }
}

void Connection::fail(int err) {
  // Reported once; what is queued is dropped, and the connection ends when
  // the loop next reads it.
  const bool first = !write_error_;
  write_error_ = true;
  out_.clear();
  output_dropped();
  if (first) host_.write_failed(*this, err);
  if (writable_wanted_) host_.want_write(*this, false);
}

void Connection::replace_output(std::shared_ptr<const std::string> frame) {
  // A frame written in part (a connection that logged in before, under
  // another name) is finished first: the peer must not read half a frame.
  out_.drop_unstarted();
  output_dropped();
  // Written by whatever flush reaches the connection next, or as it closes:
  // it may be in the middle of a flush list now, which must not change.
  if (!write_error_) out_.push(std::move(frame));
}
