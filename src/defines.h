// Build constants shared by the server and the setup tool, and the one clock
// that every part of the server reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace defines {

// The version text shown in the message of the day and by the setup tool.
inline constexpr std::string_view VERSION = "0.4.6";
// Database file used when the command line names none.
inline constexpr std::string_view default_db_file = "/var/db/zandrelo/zandrelo.db";
// Listen port of a new database's configuration row.
inline constexpr int port = 2240;
// User limit of a new database's configuration row.
inline constexpr int max_users = 65535;

// Terminal colour sequences. The server wraps user names in its output lines
// with blue ... black; red and underline are defined for completeness.
inline constexpr std::string_view blue = "\x1b[01;94m";
inline constexpr std::string_view black = "\x1b[0m";
inline constexpr std::string_view red = "\x1b[01;91m";
inline constexpr std::string_view underline = "\x1b[04;30m";

// A connection whose unsent output passes this many bytes is ended as a slow
// consumer. A single frame is always queued whole, so a frame larger than the
// cap never ends a client by itself.
inline constexpr std::size_t max_pending_output = 8u * 1024 * 1024;

}  // namespace defines

// The process clock. Every part of the server that needs the time reads it
// here, so tests can set it and exercise count-downs and pings without sleeping.
namespace zclock {

// Milliseconds since 1970-01-01 00:00 UTC: the real time, or the value set
// by set_ms() while a test clock is installed.
int64_t now_ms();

// Whole seconds since 1970-01-01 00:00 UTC (now_ms() / 1000, truncated).
int64_t now_s();

// Installs a test clock that reads `ms` until changed or cleared.
void set_ms(int64_t ms);

// Moves an installed test clock forward by `ms`.
void advance_ms(int64_t ms);

// Returns to the real clock.
void use_real();

}  // namespace zclock
