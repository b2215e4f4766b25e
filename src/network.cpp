#include "network.h"

#include <stdexcept>

// Invariant: current_ is null or a network that exists (a network's end
// clears it).

Network* Network::current_ = nullptr;

Network::Network(Sdb& db) : db_(db) {}

Network::~Network() {
  if (current_ == this) current_ = nullptr;
}

Network& Network::current() {
  if (!current_) throw std::logic_error("No server is running in this process");
  return *current_;
}
