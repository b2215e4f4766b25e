#include "signals.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "basics.h"
#include "db.h"

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

Signals::Signals(EventLoop& loop, std::function<void()> reload)
    : loop_(loop), reload_(std::move(reload)) {}

void Signals::watch() {
  if (loop_.watching_signals()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Taken from the loop's own wait, so they are acted on between passes.
  EventLoop::block_signals(set);
  loop_.watch_signals(set, [this](int sig) { on_signal(sig); });
}

void Signals::on_signal(int sig) {
  if (sig == SIGHUP) {
    if (stop_signal_ != 0) return;  // nothing more is done once stopping
    try {
      reload_();
      print_line("Configuration and admins list reloaded");
    } catch (const std::exception& e) {
      print_line(error_line(e) + "; configuration not reloaded");
    }
  } else if (stop_signal_ == 0) {
    stop_signal_ = sig;
  } else {
    // A second stop signal: the operator will not wait.
    print_line(std::string("Stop cut short by ") + signal_name(sig));
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(1);
  }
}
