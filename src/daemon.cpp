#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "basics.h"
#include "defines.h"
#include "metrics_endpoint.h"
#include "server.h"

namespace {

// The daemon's own output: its lines go on in a file beside the database.
Fd open_daemon_log(const std::string& db_path) {
  const std::string path = db_path + ".log";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) throw std::runtime_error("Cannot open the log file " + path + ": " + errno_text(errno));
  return fd;
}

// The daemon listens: its output leaves the caller's terminal or pipe for
// the log, and the waiting parent is told.
void detach(Fd& log, Fd& ready) {
  std::fflush(stdout);
  std::fflush(stderr);
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), 0);
  ::dup2(log.get(), 1);
  ::dup2(log.get(), 2);
  log.reset();
  const char ok = 1;
  while (::write(ready.get(), &ok, 1) < 0 && errno == EINTR) {
  }
  ready.reset();
}

// The parent of a daemon: 0 once the daemon has said it listens, else the
// daemon's own exit status.
int wait_for_daemon(Fd ready, pid_t pid) {
  char ok = 0;
  ssize_t n;
  while ((n = ::read(ready.get(), &ok, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) return 0;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1;
}

}  // namespace

void help(const char* program) {
  print_line("Usage: " + std::string(program) + " [database_file] [-d|--deamon]");
  print_line("\tdatabase_file: path to the sqlite3 database (default: " +
             std::string(defines::default_db_file) + ")");
  print_line("\t-d, --deamon : fork in the background");
  std::exit(0);
}

int server_main(int argc, char** argv, bool core) {
  buffer_by_line();
  try {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc > 3) help(program);
    std::string path(defines::default_db_file);
    bool daemon = false;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "-d" || arg == "--deamon")
        daemon = true;
      else if (arg == "-h" || arg == "--help")
        help(program);
      else
        path = arg;
    }
    Fd ready;  // the daemon's end of the pipe its parent waits on
    if (daemon) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Unable to make a pipe: " + errno_text(errno));
      Fd parent_end(fds[0]);
      ready.reset(fds[1]);
      std::fflush(stdout);
      std::fflush(stderr);
      pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("Unable to fork: " + errno_text(errno));
      if (pid > 0) {
        ready.reset();
        return wait_for_daemon(std::move(parent_end), pid);
      }
      parent_end.reset();
      // Out of the caller's session: its terminal hanging up no longer ends us.
      ::setsid();
    }
    Server server(path);
    if (core) {
      // Before the broker client's threads start, so that they inherit the
      // mask and none of them is ended by a signal.
      server.watch_signals();
      server.join_fronts(CoreSettings::from_environment());
    }
    Fd log;
    if (daemon) log = open_daemon_log(path);
    // Started once the server listens, so that its line follows the
    // "pid:port" line (in the daemon's log).
    std::unique_ptr<MetricsEndpoint> metrics_endpoint;
    server.listen([&] {
      if (daemon) detach(log, ready);
      metrics_endpoint = MetricsEndpoint::from_environment();
    });
    return 0;
  } catch (const std::exception& e) {
    // An error text may carry a client's name ("User ... does not exist.").
    print_line("Error: " + defines::visible(e.what()));
    return 1;
  }
}
