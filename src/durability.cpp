#include "durability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

// Invariants of Durability:
// - on_disk_ <= durable_writes_; caught_up_ is called exactly when on_disk_
//   moves up to durable_writes_;
// - retry_ is armed only while the store keeps writes.

namespace {

// The database file opened and locked for this process; empty when the path
// does not name a regular file that can be opened (the store then says why).
Fd lock_database(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  // flock, not SQLite's own locks: the setup tool must go on working beside
  // the server, and an advisory lock of another kind is one it never meets.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw std::runtime_error("Database file " + path + " is held by another server");
    throw std::runtime_error("Cannot lock database file " + path + ": " + errno_text(errno));
  }
  return fd;
}

}  // namespace

Durability::Durability(const std::string& db_path, Sdb& db, TimerHeap& timers,
                       std::function<void()> on_caught_up)
    : lock_(lock_database(db_path)), db_(db), timers_(timers), caught_up_(std::move(on_caught_up)) {
  retry_.on_fire([this] {
    const int64_t now = zclock::mono_ms();
    retried_at_ = now;
    if (db_.retry_kept()) caught_up();
    // Output waits for writes the store keeps: they are made again every
    // store_retry_ms, however quiet the server is.
    if (db_.unsaved() != 0) timers_.arm(retry_, now + defines::store_retry_ms);
  });
}

void Durability::store_opened(const std::string& db_path) {
  if (!lock_) lock_ = lock_database(db_path);
  if (!lock_) throw std::runtime_error("Cannot lock database file " + db_path);
}

uint64_t Durability::commit_before_output() {
  if (db_.commit_pass() && db_.unsaved() == 0) caught_up();
  return on_disk_;
}

bool Durability::store_full() const {
  return db_.unsaved() >= unsaved_writes_max_;
}

void Durability::sync(bool output_waits) {
  if (db_.unsaved() == 0) {
    caught_up();
    timers_.cancel(retry_);
  } else if (output_waits) {
    if (!retry_.armed()) timers_.arm(retry_, retried_at_ + defines::store_retry_ms);
  } else {
    timers_.cancel(retry_);
  }
}

void Durability::caught_up() {
  if (on_disk_ == durable_writes_) return;
  on_disk_ = durable_writes_;
  if (caught_up_) caught_up_();
}
