// Build constants shared by the server and the setup tool, and the one clock
// that every part of the server reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
// Largest frame body of a new database's configuration row; also what a
// front end applies until its core has told it the limit it keeps.
inline constexpr int32_t max_message_size = 16384;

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

// A connection that has not completed a login this long after it was
// accepted is closed: silent connections cannot hold the max_users slots.
inline constexpr int64_t login_timeout_ms = 60'000;

// The most private messages held for one recipient while it is online and
// has not acknowledged them. Past it a message is dropped, as one for an
// offline recipient past max_offline_pms is.
inline constexpr int32_t max_held_pms = 1000;

// The login replay of held private messages queues the next one only while
// the connection's unsent output is below this: the replay is paced by the
// client's reading and never counts towards max_pending_output.
inline constexpr std::size_t replay_window = 256u * 1024;
// Writes the store keeps after failing to make them (a lock held past the
// wait, a full disk) past which a new message to an online recipient is
// refused, as one to an offline recipient is while its write fails: each
// kept message is a copy in memory until the store takes it.
inline constexpr std::size_t max_unsaved_writes = 10'000;
// How often the kept writes are tried again while output waits for them.
inline constexpr int64_t store_retry_ms = 1000;
// At the orderly stop, queued output gets this long to go out.
inline constexpr int64_t stop_drain_ms = 2000;

// The room list sent to every user when a room gets its first member goes
// out at most once per interval; requests within it are merged into one
// broadcast at its end. The interval is room_list_min_interval_ms, or the
// time the last broadcast's total bytes (frame size times recipients) take
// at room_list_rate bytes per second, whichever is longer.
inline constexpr int64_t room_list_min_interval_ms = 1000;
inline constexpr int64_t room_list_rate = 8 * 1024 * 1024;

// The most rooms one user is a member of at once; a join past it is ignored.
inline constexpr std::size_t max_rooms_per_user = 500;

// Each request is charged the frames it queues (a search: one per user it
// reaches; a room line: one per member; a status change: one per watcher; a
// reply: one). A connection's charge decays at delivery_budget per second,
// and a connection whose charge passes delivery_burst is not read again
// until it has decayed back to it: its later requests wait in the socket,
// in order, and TCP slows the sender. Sized from a full server: a search to
// max_users users costs 65,535, so the burst is 15 such searches back to
// back and the budget 3 a second for as long as a client likes (20 a second
// to 10,000 users, 200 lines a second to a room of 1,000), far past what a
// person or a client's own automatic searches send; it keeps any one
// connection to a small share of the several million deliveries a second
// the loop makes.
inline constexpr int64_t delivery_budget = 200'000;
inline constexpr int64_t delivery_burst = 1'000'000;
// The budget holds a connection only while another connection has sent a
// request within this window: a client alone on the server is not paced,
// since there is nobody its deliveries would hold up.
inline constexpr int64_t contention_window_ms = 100;

// A pass accepts at most this many connections from the listen queue. The
// established connections are served in the same pass, before any of the new
// ones can send a byte, so the bound only caps how long a burst of connects
// holds one pass (a few microseconds each, and the logins they bring in the
// next pass). docs/performance.md has the sweep that chose it: more logins a
// second against a login p99 that a larger bound let grow.
inline constexpr int accepts_per_pass = 32;

// A refused login shows at most this many bytes of its name.
inline constexpr std::size_t max_shown_name = 64;

// Failed logins from one address. A "Bad password" counts one failure
// against the peer's IPv4 address; an address with this many failures within
// the window is banned: every login from it is refused, unchecked, for the
// ban time. The table of addresses holds at most login_table_size entries,
// the least recently seen going first (addresses with connections are held
// besides). docs/security.md gives the reasons for each value.
inline constexpr int login_failure_limit = 20;
inline constexpr int64_t login_failure_window_ms = 60 * 60 * 1000;
inline constexpr int64_t login_ban_ms = 60 * 60 * 1000;
inline constexpr std::size_t login_table_size = 10000;

// Connections per source address, in the same table. At most
// waiting_per_address connections of one address may wait for their login
// at once, and at most connections_per_address be open, logged in or not: a
// connection past either is closed at accept, before anything is read.
// Creating an account costs the address a token: new_accounts_burst of them,
// and one more every new_account_interval_ms up to that. A limited address
// is released once none of its connections or new names was refused for
// address_release_ms. Each bound but the last can be changed or turned off
// at start (ZANDRELO_... variables, zandrelo(8)); docs/security.md gives the
// reasons for each value.
inline constexpr int64_t waiting_per_address = 10;
inline constexpr int64_t connections_per_address = 256;
inline constexpr int64_t new_accounts_burst = 3;
inline constexpr int64_t new_account_interval_ms = 60 * 1000;
inline constexpr int64_t address_release_ms = 60 * 1000;
// The connections and new accounts of the server's own host (127.0.0.1, in
// host order) are not limited: the operator's tools, monitoring or a proxy
// on the same machine connect from it, and a proxy makes every client one
// address. ZANDRELO_UNLIMITED_ADDRESS names another (a proxy elsewhere) or
// none.
inline constexpr uint32_t unlimited_address = 0x7F000001;

// The code point at `pos` of strict UTF-8 text (no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence), and `pos` moved past
// it; -1 with `pos` unchanged when no well-formed sequence starts there.
int32_t utf8_next(std::string_view text, std::size_t& pos);

// Client text made safe for a line on standard output or error. Every code
// point of a well-formed UTF-8 sequence is copied unchanged except these,
// which are shown escaped: C0 controls and DEL as \xHH (two lowercase hex
// digits: a line feed is \x0a), C1 controls, U+2028, U+2029 and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) as \uHHHH (four lowercase hex digits: \u202e). Each byte
// that does not belong to a well-formed sequence is shown as \xHH (always
// 80 to ff, so never taken for an escaped control). A backslash is copied
// as it is.
// With `max_bytes` given and the text longer, only its first bytes up to
// that many (cut back to a whole code point) are shown, followed by
// "... (N bytes)" with the text's full length.
std::string visible(std::string_view text, std::size_t max_bytes = std::string_view::npos);

}  // namespace defines

// The process clock. Every part of the server that needs the time reads it
// here, so tests can set it and exercise count-downs and pings without sleeping.
// The wall clock (now_ms, now_s) is read only where a time is carried by the
// protocol or the store, or shown; durations use the monotonic clock.
namespace zclock {

// Milliseconds since 1970-01-01 00:00 UTC: the real time, or the value set
// by set_ms() while a test clock is installed.
int64_t now_ms();

// Whole seconds since 1970-01-01 00:00 UTC (now_ms() / 1000, truncated).
int64_t now_s();

// Microseconds of a clock that never goes back, for measuring durations
// (a change of the system time must not hold output back); while a test
// clock is installed, its value times 1000.
int64_t mono_us();

// mono_us() / 1000: every duration and deadline of the server is measured
// on it, so that setting the system time changes none of them.
int64_t mono_ms();

// Nanoseconds of the monotonic clock, never the test clock: for measuring
// what a piece of work cost, which a test cannot set.
int64_t work_ns();

// Installs a test clock that reads `ms` until changed or cleared.
void set_ms(int64_t ms);

// Moves an installed test clock forward by `ms`.
void advance_ms(int64_t ms);

// Sets the wall clock of an installed test clock `ms` apart (back when
// negative) from where it was, without moving the monotonic clock: as an
// operator setting the system time does.
void shift_wall_ms(int64_t ms);

// Returns to the real clock.
void use_real();

}  // namespace zclock
