// One client connection's transport: the descriptor, the bytes received cut
// into whole frames, the frames waiting to be written, and what a write means
// for the connection. Nothing here knows of users, the protocol's requests
// or the server: a connection talks to whoever serves it through the small
// ConnectionHost interface, so the same Connection could be served by
// another loop, or its bytes carried elsewhere, without the user knowing.
//
// The framing is two parts that know nothing of each other: FrameReader
// cuts the bytes received into whole frames, FrameQueue holds the frames
// waiting to be written and writes them to a socket. How the bytes travel is
// a Transport: a socket of its own (SocketTransport), or carried by the host
// to another process that holds the peer (a CarriedTransport). Connection
// holds one of each, the write error and the marks its host keeps on it, and
// keeps the policy over them, alike for every transport: the slow-consumer
// cap, the store's barrier, and what a full socket or a failed write means.
// When output is written is not its decision but the host's (the output
// rule).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basics.h"

// Room for the bytes of one large frame. It grows with realloc, which
// extends a block in place (or moves a large one's pages) where it can, and
// its new room is never zeroed: growing it step by step as bytes arrive
// costs less than setting the whole frame aside at once.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { release(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  char* data() const { return data_; }
  // The bytes of room; 0 while none is set aside.
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Grows the room to at least `want` bytes, keeping the bytes held. Throws
  // std::bad_alloc when the memory cannot be had.
  void grow(std::size_t want);
  // Frees the room.
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The input side of a connection: the bytes received and not yet handled,
// beginning at the first byte of the current frame, cut into whole frames.
// A frame's 4-byte length is accepted once, when its bytes are all there,
// and checked against the largest body allowed before any of the body is
// kept. At most one frame and one read are ever held: nothing is read while
// a whole frame waits to be handled.
class FrameReader {
 public:
  enum class Held { Nothing, Frame, BadLength };

  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // What the bytes held amount to, with bodies of at most `max_body` bytes.
  // Accepts the current frame's length once its four bytes are there.
  Held held(int32_t max_body);
  // The held-frame rule: reads `fd` once only when held() is Nothing and the
  // stream has not ended, through `scratch` (or straight into the frame's
  // own buffer for a large body); then held().
  Held fill(int fd, std::span<char> scratch, int32_t max_body);
  // Takes bytes received (as one read into a scratch buffer gives them).
  // When they complete a length outside 0..max_body, only the length's bytes
  // are kept.
  void append(std::string_view bytes, int32_t max_body);
  // Where the next read goes when a large body is on its way: room in the
  // frame's own buffer, which starts at twice `scratch_size` (or twice what
  // is held) and doubles whenever the bytes received fill it, never beyond
  // the frame. So a connection holds memory for what it has sent, not for
  // the length it announced. Empty when the next read should go through a
  // scratch buffer of `scratch_size` bytes instead.
  std::span<char> body_room(std::size_t scratch_size);
  // `n` bytes were written at the front of body_room().
  void commit(std::size_t n);
  // The body of the current frame; only while held() is Frame.
  std::string_view frame_body() const;
  // Drops the current frame (held() was Frame); an empty reader keeps no buffer.
  void pop_frame();
  // The peer ended its stream, or reading it failed.
  bool ended() const { return ended_; }
  void end() { ended_ = true; }
  // Whether the current frame's length has been accepted, that length, and
  // how many of its body bytes are held.
  bool length_accepted() const { return header_ok_; }
  int32_t frame_length() const { return frame_len_; }
  std::size_t body_bytes_held() const;
  // How many frame lengths have been accepted since the reader began.
  uint64_t lengths_accepted() const { return accepted_; }
  // Heap bytes set aside for the buffer.
  std::size_t buffer_bytes() const;
  // Bytes received and not yet handled.
  std::size_t bytes_held() const { return end_ - pos_; }

 private:
  // Moves the held bytes to the front of the buffer.
  void compact();
  // The received bytes: in big_ while a large frame is read, else in buf_.
  const char* data() const { return big_ ? big_.data() : buf_.data(); }

  std::string buf_;
  BodyBuffer big_;  // a large frame's bytes, from its first
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  int32_t frame_len_ = 0;   // body length of the current frame, once accepted
  bool header_ok_ = false;  // the current frame's length has been accepted
  bool ended_ = false;
  uint64_t accepted_ = 0;
};

// The output side of a connection: whole frames waiting to be written, the
// first possibly in part. Frames are shared and never changed; a frame is
// either written whole or still queued, so a peer never sees a damaged one.
// Needs nothing but a socket to write, so it can be written from any thread
// that owns the queue for the time of the write. Its fields fill one cache
// line of their own: a broadcast queues to every recipient, and each queue
// touched costs a line, not two.
class alignas(64) FrameQueue {
 public:
  // What a write ended with: All, the queue is empty; Full, the socket
  // takes no more and what is left stays queued; Failed, a write failed;
  // Limited, the bytes it was allowed are written and the rest stays queued.
  enum class Wrote { All, Full, Failed, Limited };

  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues one whole, non-empty frame behind the others.
  void push(std::shared_ptr<const std::string>&& frame);
  // Whether the unsent bytes, not counting the largest frame waiting, pass
  // `cap`: a single frame larger than the cap never passes it by itself.
  bool over_cap(std::size_t cap);
  bool empty() const { return head_ == q_.size(); }
  // Unsent bytes.
  std::size_t bytes() const { return bytes_; }
  // Slots of the queue, written frames not yet shed included.
  std::size_t slots() const { return q_.size(); }
  // Points iov[0..] at the unsent bytes, first frame first, at most `max`
  // entries; the number filled.
  int gather(iovec* iov, int max) const;
  // `n` bytes of what gather() gave were written: frames written whole go,
  // the first may stay written in part. n is at most bytes().
  void advance(std::size_t n);
  // Drops the slots of frames already written once they are half the queue.
  void shed_written();
  // A write in two steps, for a queue written on another thread. send()
  // writes as much as `fd` takes, at most `max` bytes, and sets `*written`
  // to the bytes taken,
  // changing nothing: it only reads the queue and the frames (shared by many
  // queues, and never copied, reset or destroyed here), so any thread may
  // run it while no other touches this queue. settle(written) then moves
  // past those bytes, releases the written frames, frees an empty queue's
  // memory and sheds written slots, on the thread that queues to it.
  Wrote send(int fd, int* err, std::size_t* written,
             std::size_t max = static_cast<std::size_t>(-1)) const;
  // `keep_room`: an emptied queue keeps its slots (up to kept_room of them)
  // for the next frames, for a queue emptied at every pass.
  void settle(std::size_t written, bool keep_room = false);
  static constexpr std::size_t kept_room = 64;
  // Drops every queued frame and the queue's memory.
  void clear();
  // Drops every frame not begun; a frame written in part stays, so that the
  // stream the peer reads stays whole.
  void drop_unstarted();
  // Heap bytes set aside for the queue's slots.
  std::size_t buffer_bytes() const { return q_.capacity() * sizeof(q_[0]); }
  // Asks the processor to fetch the slot the next push() writes.
  void prefetch_tail() const {
    if (q_.size() < q_.capacity()) __builtin_prefetch(q_.data() + q_.size(), 1);
  }

 private:
  // A place in the queue: the first frame not written whole, and how much of
  // it is written.
  struct Cursor {
    std::size_t head;
    std::size_t off;
  };
  // gather() from `at`.
  int gather_at(Cursor at, iovec* iov, int max) const;
  // Moves `at` past `n` bytes of the frames.
  void step(Cursor& at, std::size_t n) const;

  std::vector<std::shared_ptr<const std::string>> q_;
  std::size_t head_ = 0;          // the first frame not written whole
  std::size_t off_ = 0;           // bytes of q_[head_] written
  std::size_t bytes_ = 0;         // unsent bytes
  std::size_t behind_max_ = 0;    // the largest frame waiting behind the first
  bool behind_max_known_ = true;  // behind_max_ is up to date
};

class Connection;

// What a connection asks of the loop that serves it. Each call is made on the
// loop's thread, from inside the connection's own operations.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // A frame has just been queued on `c` (and `c` is not doomed): the host
  // counts it and decides when `c` is written.
  virtual void queued(Connection& c) = 0;
  // `c` passed the slow-consumer cap with `bytes` unsent; its output is
  // already dropped. The host closes it at the end of the pass.
  virtual void doomed(Connection& c, std::size_t bytes) = 0;
  // A write to `c` failed with `err`, for the first time; its output is
  // already dropped, and its next read ends it.
  virtual void write_failed(Connection& c, int err) = 0;
  // Turn write readiness of `c` on or off.
  virtual void want_write(Connection& c, bool on) = 0;
  // Called before queued bytes are written: what a client is shown must be
  // on disk first. Returns how far the store is known to be on disk: every
  // durable write numbered up to it (see Connection::send_durable_frame).
  virtual uint64_t commit_before_output() = 0;
  // `c` has bytes queued behind a frame whose durable write is not on disk
  // yet: the host writes it again once the store has caught up.
  virtual void waiting_for_store(Connection& c) = 0;
  // Bytes of `c` were written (or its queue emptied), and `c` asked to be
  // told (set_notify_written): its owner may queue more, as a replay paced
  // by the reader does.
  virtual void written(Connection& c) = 0;
  // The longest frame body a connection of this host may send now (the
  // server's max_message_size, read at every frame so that a new setting
  // holds from the next one), and the buffer its reads go through.
  virtual int32_t max_body() const = 0;
  virtual std::span<char> read_buffer() = 0;
};

enum class AddressOrigin;  // login_limit.h
class FanOut;              // fanout.h

// How a connection's bytes travel, and what that means to the server: the
// one part of a connection that differs between a socket of its own and a
// connection whose peer another process holds (a front end's client).
// Connection keeps everything else alike for both (the framing, the output
// queue, the slow-consumer cap, the store barrier), so that a rule about
// connections is written once and holds for every kind.
class Transport {
 public:
  using Held = FrameReader::Held;

  virtual ~Transport() = default;

  // --- Bytes ---

  // The descriptor the loop waits on and writes to; -1 for a connection
  // without one (its input is handed in, its output carried by its host).
  virtual int fd() const = 0;
  // Closes the descriptor, if there is one.
  virtual void close() {}
  // The held-frame rule for `in`, the connection's reader: the next bytes
  // are taken only while no whole frame is held and the stream has not
  // ended; then what `in` holds, with bodies of at most `max_body` bytes.
  virtual Held read(FrameReader& in, std::span<char> scratch, int32_t max_body) = 0;
  // What `in` holds, without reading (a transport whose frames are handed
  // in takes the next one when none is held).
  virtual Held held(FrameReader& in, int32_t max_body) { return in.held(max_body); }
  // One whole frame body handed in by whoever holds the peer, for `in`.
  // A transport that reads its own bytes keeps none.
  virtual void deliver(FrameReader& in, std::string_view body, int32_t max_body) {
    (void)in;
    (void)body;
    (void)max_body;
  }
  // Bytes handed in and not yet given to the reader, with their lengths.
  virtual std::size_t input_waiting() const { return 0; }
  // Heap bytes it has set aside of its own.
  virtual std::size_t buffer_bytes() const { return 0; }
  // Writes what `c` may write now, or hands it to whoever carries it
  // (Connection::flush). REQUIRES: `c` is the connection of this transport.
  virtual void flush(Connection& c, bool arm) = 0;
  // Whether its queue is emptied at every pass: an emptied queue then keeps
  // its slots for the next frames.
  virtual bool emptied_each_pass() const { return false; }
  // Bytes that left `c`'s queue and that are not known to be written to the
  // peer: they count as unsent for what paces the connection.
  virtual std::size_t unwritten_away(const Connection& c) const {
    (void)c;
    return 0;
  }

  // --- What it means to the server ---

  // The peer's address as an operator reads it; `reported` is the IPv4
  // address (host order) the connection was opened with.
  virtual std::string address_text(uint32_t reported) const = 0;
  // Where that address came from, for the login limits.
  virtual AddressOrigin origin() const = 0;
  // The fan-out target that reaches this connection together with others
  // in records it shares among them (a front end); null when a frame that
  // goes to many connections alike is queued to this one by itself.
  virtual FanOut* fan_out() const { return nullptr; }
  // The user of `c` was registered under its name, or has left the
  // registry; `c` was doomed. Whoever else must know is told.
  virtual void registered(Connection& c) { (void)c; }
  virtual void unregistered(Connection& c) { (void)c; }
  virtual void doomed(Connection& c) { (void)c; }
  // `c` is closing: when `last_write`, what it still holds gets one last
  // write first. REQUIRES: called once, before the connection goes.
  virtual void closing(Connection& c, bool last_write) = 0;
};

// A connection's own non-blocking socket: read and written by the loop.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Fd socket) : socket_(std::move(socket)) {}

  int fd() const override { return socket_.get(); }
  void close() override { socket_.reset(); }
  Held read(FrameReader& in, std::span<char> scratch, int32_t max_body) override {
    return in.fill(socket_.get(), scratch, max_body);
  }
  // After the host's commit, as much as the socket takes.
  void flush(Connection& c, bool arm) override;
  // "a.b.c.d:port", asked of the socket now (the reason when it has none).
  std::string address_text(uint32_t reported) const override;
  AddressOrigin origin() const override;
  void closing(Connection& c, bool last_write) override;

 private:
  Fd socket_;
};

// A connection whose peer another process holds: its frames are handed in
// whole (deliver), its output is carried by its host, and the holder
// reports what it has written. What a holder of such connections does with
// a close, a registration and a shared record is its own (a subclass).
class CarriedTransport : public Transport {
 public:
  int fd() const override { return -1; }
  Held read(FrameReader& in, std::span<char> scratch, int32_t max_body) override {
    (void)scratch;
    return held(in, max_body);
  }
  Held held(FrameReader& in, int32_t max_body) override {
    const Held h = in.held(max_body);
    if (h != Held::Nothing || delivered_at_ == delivered_.size()) return h;
    return take_delivered(in, max_body);
  }
  // The body waits behind the others delivered, and is taken, as though
  // its length and bytes had just been read, once the frame before it is
  // handled (at once when none is held); a length past `max_body` is then
  // held as a bad length, as a socket's reader holds one.
  void deliver(FrameReader& in, std::string_view body, int32_t max_body) override;
  std::size_t input_waiting() const override { return delivered_bytes_; }
  std::size_t buffer_bytes() const override {
    return delivered_.capacity() * sizeof(std::string) + delivered_bytes_;
  }
  bool emptied_each_pass() const override { return true; }
  // What was sent to the holder (taken off the queue, sent aside, and its
  // host's shared_output) less what the holder reports written.
  std::size_t unwritten_away(const Connection& c) const override;

  // `n` more bytes of its output went to its peer's holder by another way
  // than its queue (one record for many connections).
  void sent_aside(std::size_t n) { sent_aside_ += n; }
  // The holder has written `total` bytes to the peer since it opened, of
  // all it was sent (`c`'s queue, sent aside, shared_output). A total not
  // above one reported before changes nothing; one beyond what was sent
  // counts as all of it. Whether the count changed.
  bool peer_wrote(const Connection& c, uint64_t total);
  // The holder has closed the peer: nothing it was sent is still to be
  // written, as a socket whose peer has gone drops its output.
  void peer_gone() { peer_ended_ = true; }

 protected:
  // Bytes the host has sent to the holder in records for many connections
  // at once, and not yet counted by sent_aside.
  virtual uint64_t shared_output(const Connection& c) const {
    (void)c;
    return 0;
  }

 private:
  // Moves the next delivered frame into `in`; then what it holds.
  Held take_delivered(FrameReader& in, int32_t max_body);
  // Gives `in` the body under its length, as a read would.
  static void read_in(FrameReader& in, std::string_view body, int32_t max_body);
  // Bytes the holder has been sent, all ways together.
  uint64_t sent(const Connection& c) const;

  bool peer_ended_ = false;
  uint64_t sent_aside_ = 0;
  uint64_t peer_written_ = 0;
  // The frames delivered and not yet taken, from delivered_at_, and their
  // bytes with their lengths.
  std::vector<std::string> delivered_;
  std::size_t delivered_at_ = 0;
  std::size_t delivered_bytes_ = 0;
};

// One accepted client connection. Its output is empty once it is doomed or a
// write has failed, and it queues nothing more; only replace_output queues
// while doomed (a refused login's one reply).
class Connection {
 public:
  using Held = FrameReader::Held;
  using Wrote = FrameQueue::Wrote;

  // Its bytes travel by `transport`; `host` serves it for its whole life
  // and numbers it `key` (a socket's descriptor, or a number below -1 for a
  // connection without one). REQUIRES: transport is not null.
  Connection(ConnectionHost& host, std::unique_ptr<Transport> transport, int key);
  // A connection on its own (non-blocking) socket, numbered by its descriptor.
  Connection(ConnectionHost& host, Fd socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The descriptor, for the loop's readiness and for socket options; -1
  // for a connection without one.
  int fd() const { return transport_->fd(); }
  // Who serves it.
  ConnectionHost& host() const { return host_; }
  // How its bytes travel, and what that means to the server.
  Transport& transport() const { return *transport_; }
  // The host's number for this connection: its descriptor, or the key it
  // was made with.
  int key() const { return key_; }
  // The host's own record of this connection, for a host that keeps one
  // (null until set). REQUIRES: set only by the host.
  void* host_tag() const { return host_tag_; }
  void set_host_tag(void* tag) { host_tag_ = tag; }
  // Closes the descriptor (the loop closes each connection once, last).
  void close() { transport_->close(); }

  // --- Output ---

  // Queues one whole, non-empty frame and tells the host. A connection whose
  // unsent output, not counting the largest frame waiting, passes
  // defines::max_pending_output is ended as a slow consumer; so a single
  // frame larger than that never ends it. Nothing once doomed or failed.
  void send_frame(std::shared_ptr<const std::string> frame);
  // Asks the processor for the parts of this connection that the next
  // send_frame touches first (the marks, the queue), and for the queue's
  // next slot; for a broadcast's recipients a few ahead.
  void prefetch() const {
    __builtin_prefetch(&write_error_, 1);
    __builtin_prefetch(&out_, 1);
  }
  void prefetch_slot() const { out_.prefetch_tail(); }
  // send_frame() of a frame that shows the client something the store must
  // keep, made as the store's durable write numbered `seq`: the frame and
  // those behind it are not written before the host reports that write on
  // disk. Frames queued before it are not held back.
  void send_durable_frame(std::shared_ptr<const std::string> frame, uint64_t seq);
  // The durable writes up to `seq` are on disk: nothing waits for them.
  void store_caught_up(uint64_t seq) {
    if (seq > caught_up_) caught_up_ = seq;
    if (!barriers_.empty()) release_barriers();
  }
  // Writes as much queued output as the transport takes now (a socket:
  // after the host's commit, as much as it takes; `arm`: turn on write
  // readiness when it is full).
  void flush(bool arm = true) { transport_->flush(*this, arm); }
  // Points iov[0..] at the whole frames that may be written now (those
  // before the first one waiting for the store), at most `max` entries; the
  // number filled, and their bytes in `*bytes`. For a host that carries the
  // bytes itself: after_write() with what it took then settles the queue.
  int gather_writable(iovec* iov, int max, std::size_t* bytes) const;
  // flush() in two steps, so that many connections can be written at once.
  // write_out() writes as much as the socket takes (`*written` bytes), up to
  // the first frame waiting for the store, and changes nothing, reading only
  // the output queue: it may run on a writer thread while the loop waits for
  // it. after_write() is the rest, on the
  // loop's thread: moving the queue past what was written and releasing it,
  // and what the outcome means (write readiness on when full and `arm`, off
  // when emptied; a failed write's report and state).
  Wrote write_out(int* err, std::size_t* written) const;
  void after_write(Wrote wrote, int err, std::size_t written, bool arm);
  // Drops everything queued but a frame written in part, and queues `frame`
  // behind it, also when doomed.
  void replace_output(std::shared_ptr<const std::string> frame);
  // Unsent bytes: those queued, and those that left the queue without being
  // known written to the peer (Transport::unwritten_away). What paces the
  // connection (the login replay's window, the half-cap hold) reads this,
  // so it holds alike for a socket and for a connection another process
  // writes.
  std::size_t pending_output() const { return out_.bytes() + transport_->unwritten_away(*this); }
  // Bytes queued here and not yet written or taken by the host.
  std::size_t queued_output() const { return out_.bytes(); }
  // Bytes written since the connection began; for a carried connection,
  // those its host has taken off the queue.
  uint64_t bytes_written() const { return written_total_; }
  // Whether frames queued now would be kept (not doomed, no failed write).
  bool takes_output() const { return !doomed_ && !write_error_; }
  bool write_error() const { return write_error_; }

  // --- Input ---

  // The held-frame rule: reads the socket once when no whole frame is held
  // and the stream has not ended; then what the bytes held amount to, with
  // bodies of at most `max_body` bytes.
  Held read(std::span<char> scratch, int32_t max_body) {
    return transport_->read(in_, scratch, max_body);
  }
  // One whole frame body its peer sent, handed in by whoever holds the
  // peer (Transport::deliver). Nothing is kept once the input has ended or
  // the connection is doomed.
  void deliver(std::string_view body, int32_t max_body) {
    if (!in_.ended() && !doomed_) transport_->deliver(in_, body, max_body);
  }
  // Its peer sent its last byte, or has gone, as the holder reports; read()
  // sees the end once the frames delivered are handled.
  void end_input() { in_.end(); }
  // What the bytes held amount to, without reading (a transport whose
  // frames are handed in takes the next one when none is held).
  Held held(int32_t max_body) { return transport_->held(in_, max_body); }
  // The body of the current frame; only while held() is Frame.
  std::string_view frame_body() const { return in_.frame_body(); }
  void pop_frame() { in_.pop_frame(); }
  // The reader, for what it tells of the frame under way.
  const FrameReader& input() const { return in_; }
  // The line that says the stream ended in the middle of a frame's body
  // ("Couldn't read the whole message (received/length)..."), printed
  // wherever the connection's bytes arrive; empty unless the stream has
  // ended with a frame's length accepted and its body not whole.
  std::string cut_short_line() const;
  // Bytes received (or delivered) and not yet handled.
  std::size_t input_held() const { return in_.bytes_held() + transport_->input_waiting(); }

  // Heap bytes set aside for the input and output buffers (frames handed in
  // and not yet taken included).
  std::size_t buffer_bytes() const {
    return in_.buffer_bytes() + out_.buffer_bytes() + transport_->buffer_bytes();
  }

  // --- The host's marks ---
  // REQUIRES: each is set only by the connection's host, on its thread.

  // Ended as a slow consumer, or refused: closed at the end of the pass.
  bool doomed() const { return doomed_; }
  void set_doomed() { doomed_ = true; }
  // Doomed for a login taken back: its one reply goes out first.
  bool refused() const { return refused_; }
  void set_refused() { refused_ = true; }
  // On the host's list of connections with output to write.
  bool on_dirty() const { return on_dirty_; }
  void set_on_dirty(bool on) { on_dirty_ = on; }
  // On the host's list of this pass's requesters.
  bool answered() const { return answered_; }
  void set_answered(bool on) { answered_ = on; }
  // On the host's list of connections waiting for the store.
  bool on_waiting() const { return on_waiting_; }
  void set_on_waiting(bool on) { on_waiting_ = on; }
  // Whether the host is told after each write (ConnectionHost::written).
  void set_notify_written(bool on) { notify_written_ = on; }
  bool notify_written() const { return notify_written_; }
  // Unsent bytes that may be written now: those before the first frame
  // that waits for the store.
  std::size_t writable_output() const {
    return barriers_.empty() ? out_.bytes()
                             : static_cast<std::size_t>(barriers_.front().at - written_total_);
  }
  // Write readiness is on (the socket was full).
  bool writable_wanted() const { return writable_wanted_; }
  void set_writable_wanted(bool on) { writable_wanted_ = on; }

 private:
  // The first failed write: its report (once), then the output is dropped
  // for good.
  void fail(int err);
  // The output was dropped (or all but a frame begun): nothing waits.
  void output_dropped();
  // Takes off the barriers of the writes up to caught_up_.
  void release_barriers();

  // A frame waiting for the store: where its first byte is in the stream of
  // everything ever queued, and the durable write it waits for.
  struct Barrier {
    uint64_t at;
    uint64_t seq;
  };

  ConnectionHost& host_;
  std::unique_ptr<Transport> transport_;
  int key_;
  void* host_tag_ = nullptr;
  // Beside each other: queuing a frame reads the marks and the queue, for
  // every recipient of a broadcast.
  bool write_error_ = false;  // a write failed; the connection ends at its next read
  bool doomed_ = false;
  bool refused_ = false;
  bool on_dirty_ = false;
  bool answered_ = false;
  bool writable_wanted_ = false;
  bool on_waiting_ = false;
  bool notify_written_ = false;
  FrameQueue out_;
  FrameReader in_;
  // The frames waiting for the store, oldest first; the bytes ever written,
  // and the store's progress last reported.
  std::vector<Barrier> barriers_;
  uint64_t written_total_ = 0;
  uint64_t caught_up_ = 0;
};
