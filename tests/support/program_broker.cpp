// The broker of a test program's tests through a front end: one process for
// the program rather than one a test, since each test's subjects have a
// prefix of their own.
#include <unistd.h>

#include <memory>

#include "support/nats_process.h"

BrokerSettings program_broker() {
  static const std::unique_ptr<NatsServer> broker = std::make_unique<NatsServer>();
  return broker->settings();
}

bool program_broker_installed() {
  return ::access(NatsServer::program().c_str(), X_OK) == 0;
}
