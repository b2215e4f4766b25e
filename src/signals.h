// The signals the server takes from its loop's wait, so that they are acted
// on between passes: SIGTERM and SIGINT ask for the orderly stop (a second
// one cuts it short and ends the process at once, by that signal), SIGHUP
// reloads the settings and the administrators. They are blocked in the
// thread that watches them, and so in every thread started after it (a
// broker client's), and read from the loop's signalfd.
#pragma once

#include <functional>

#include "loop.h"

// The name a line gives `sig`: "SIGTERM", "SIGINT", "SIGHUP", else "a
// signal".
const char* signal_name(int sig);

class Signals {
 public:
  // `reload` reads the settings again, raising when it cannot; `loop`
  // outlives this.
  Signals(EventLoop& loop, std::function<void()> reload);

  // From now on SIGTERM, SIGINT and SIGHUP are taken from the loop's own
  // wait; done once (nothing the second time).
  void watch();
  // The signal that asked for the orderly stop; 0 before one came.
  int stop_signal() const { return stop_signal_; }

 private:
  // A signal read from the signalfd.
  void on_signal(int sig);

  EventLoop& loop_;
  std::function<void()> reload_;
  int stop_signal_ = 0;
};
