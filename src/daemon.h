// The program entry: the command line, the daemon that leaves the caller's
// session once it listens, and the process settings the server runs with
// (line-buffered output).
#pragma once

#include <cstdint>

// Prints the three usage lines (`program` in the first) and ends the process
// with status 0.
[[noreturn]] void help(const char* program);

// The program: `zandrelo [database_file] [-d|--deamon]`. Returns the exit
// status; errors that reach it print "Error: <text>" and give 1. With -d the
// caller's process returns only once the daemon listens (0), or with the
// daemon's own status when it could not start; the daemon leaves the
// caller's session and writes its lines to <database_file>.log.
int server_main(int argc, char** argv, bool core = false);
