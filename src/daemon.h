// The program entry: the command line, the daemon that leaves the caller's
// session once it listens, and the process settings the server runs with
// (line-buffered output, SIGPIPE ignored in effect, the descriptor limit).
#pragma once

#include <cstdint>

// Prints the three usage lines (`program` in the first) and ends the process
// with status 0.
[[noreturn]] void help(const char* program);

// The SIGPIPE handler: does nothing, so that a write to a connection whose
// peer has gone fails with an error instead of ending the process.
void sigpipe(int);

// The program: `zandrelo [database_file] [-d|--deamon]`. Returns the exit
// status; errors that reach it print "Error: <text>" and give 1. With -d the
// caller's process returns only once the daemon listens (0), or with the
// daemon's own status when it could not start; the daemon leaves the
// caller's session and writes its lines to <database_file>.log.
int server_main(int argc, char** argv, bool core = false);

// Raises the soft limit of open descriptors to `wanted` when it is lower: to
// the hard limit at most, unless the process may raise the hard limit too.
// A limit that cannot be raised is left as it is.
void raise_descriptor_limit(int64_t wanted);

// Raises the descriptor limit (raise_descriptor_limit) to room for
// `connections` client connections and the process's own descriptors: the
// listener and its spare, the epoll set, signals, the store, the broker and
// the metrics endpoint.
void make_room_for_connections(int64_t connections);
