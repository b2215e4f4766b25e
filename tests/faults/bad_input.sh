#!/usr/bin/env bash
# Bad input: every request the server acts on, empty, cut short, padded to the
# size limit and with negative or huge first fields, before and after login;
# invalid UTF-8, zero bytes and SQL or LIKE metacharacters in names and texts;
# frame lengths out of range; hostile administration commands. Afterwards the
# server runs, printed no "SQL Error" or "Error:" line, and every connection
# was treated as the protocol says (closed before login, kept after).
#
# Usage: bad_input.sh [--short] [--server P] [--client P] [--admin-commands 0|1]
. "$(dirname "$0")/lib.sh"
fault_init bad_input "$@"

PORT=$(free_port)
DB=$WORK/bad.db
make_db "$DB" port="$PORT" max_message_size=16384 case_insensitive=1 motd=%username% admin=bi_admin
start_server "$DB"

"$ZFAULT" badinput --port "$PORT" --admin bi_admin --admin-password adminpw --max-size 16384 \
  --case-insensitive 1 --admin-commands "$(opt admin-commands 1)" >"$WORK/badinput.log" 2>&1
status=$?
show_log badinput | grep -v '^  badinput| $' | tail -60
[ $status = 0 ] || fault "the client found faults (status $status)"
server_alive || fault "the server is gone"
check_server_output
# The one account whose name is SQL is stored exactly as given.
if command -v sqlite3 >/dev/null; then
  n=$(sqlite3 "$DB" "SELECT count(*) FROM users WHERE username = 'bi_q''uote\"; DROP TABLE users;--';")
  [ "$n" = 1 ] || fault "the account with SQL in its name is stored $n times"
fi
stop_server
verdict "$(grep -a '^badinput:' "$WORK/badinput.log")"
