#include "network.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "defines.h"
#include "fronts.h"
#include "messages.h"

// Invariant: current_ is null or a network that exists (a network's end
// clears it).

Network* Network::current_ = nullptr;

Network::Network(Sdb& db, TimerHeap& timers)
    : db_(db), room_list_(timers, [this] {
        auto frame = SRoomList(rooms_.room_stats()).frame();
        broadcast(frame);
        return static_cast<int64_t>(frame->size()) * registry_.size();
      }) {}

Network::~Network() {
  if (current_ == this) current_ = nullptr;
}

void Network::broadcast(const std::shared_ptr<const std::string>& frame) {
  registry_.send_frame_to_all(frame);
  if (fronts_) fronts_->broadcast(frame);
}

Network& Network::current() {
  if (!current_) throw std::logic_error("No server is running in this process");
  return *current_;
}

RoomListThrottle::RoomListThrottle(TimerHeap& timers, std::function<int64_t()> broadcast)
    : timers_(timers), broadcast_(std::move(broadcast)) {}

void RoomListThrottle::changed() {
  if (pending_) return;  // the broadcast due will carry this change too
  if (zclock::mono_ms() - sent_at_ >= interval_) {
    send();
  } else {
    pending_ = true;
    timers_.arm(timer_, sent_at_ + interval_);
  }
}

void RoomListThrottle::send() {
  const int64_t total = broadcast_();
  interval_ = std::max(defines::room_list_min_interval_ms, total * 1000 / defines::room_list_rate);
  sent_at_ = zclock::mono_ms();
  pending_ = false;
  timers_.cancel(timer_);
}
