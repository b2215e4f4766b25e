#!/usr/bin/env bash
# Kill -9 under a storm of logins: new accounts log in as fast as the server
# takes them; the server is killed with SIGKILL in the middle, then started
# again on the same file, several rounds. Afterwards the database passes
# "PRAGMA integrity_check" and every account whose accepting login reply was
# received is in it.
#
# Usage: kill9_storm.sh [--short] [--rounds R] [--storm-seconds S] [--concurrency C]
# Defaults: 5 rounds of 20 s (--short: 2 rounds of 3 s), 50 logins in flight.
. "$(dirname "$0")/lib.sh"
fault_init kill9_storm "$@"

if [ "$SHORT" = 1 ]; then
  ROUNDS=$(opt rounds 2); STORM=$(opt storm-seconds 3)
else
  ROUNDS=$(opt rounds 5); STORM=$(opt storm-seconds 20)
fi
CONC=$(opt concurrency 50)
if ! command -v sqlite3 >/dev/null && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y -qq sqlite3 >/dev/null 2>&1
fi
PORT=$(free_port)
DB=$WORK/storm.db
make_db "$DB" port="$PORT"
: >"$WORK/accepted"
for r in $(seq "$ROUNDS"); do
  start_server "$DB"
  start_client storm$r storm --port "$PORT" --out "$WORK/accepted" --prefix "r${r}_" \
    --concurrency "$CONC" --seconds $((STORM + 30))
  sleep "$STORM"
  server_alive || fault "round $r: the server died before it was killed"
  kill -KILL "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null
  wait_client 40
  show_log storm$r
  check_server_output
  mv "$WORK/server.out" "$WORK/server$r.out"
  mv "$WORK/server.err" "$WORK/server$r.err" 2>/dev/null
done

ACCEPTED=$(sort -u "$WORK/accepted" | wc -l)
if command -v sqlite3 >/dev/null; then
  CHECK=$(sqlite3 "$DB" "PRAGMA integrity_check;" 2>&1)
  [ "$CHECK" = ok ] || fault "integrity_check: $CHECK"
  sqlite3 "$DB" "SELECT username FROM users;" | sort -u >"$WORK/found"
  MISSING=$(sort -u "$WORK/accepted" | comm -23 - "$WORK/found" | wc -l)
  FOUND=$((ACCEPTED - MISSING))
  TOTAL=$(sqlite3 "$DB" "SELECT count(*) FROM users;")
  note "checked with sqlite3: integrity $CHECK, $TOTAL accounts in the file"
else
  "$ZFAULT" dbcheck "$DB" "$WORK/accepted" >"$WORK/dbcheck.log" 2>&1 || fault "dbcheck found faults"
  show_log dbcheck | tail -5
  FOUND=$(sed -n 's/.* found=\([0-9]*\).*/\1/p' "$WORK/dbcheck.log")
  MISSING=$((ACCEPTED - ${FOUND:-0}))
fi
[ "$ACCEPTED" -gt 0 ] || fault "no login was accepted"
[ "$MISSING" = 0 ] || fault "$MISSING accepted logins have no account"
# The file opens again after the last kill.
start_server "$DB"
"$ZFAULT" storm --port "$PORT" --prefix after_ --count 5 --concurrency 5 --strict 1 \
  --seconds 20 >"$WORK/after.log" 2>&1 || fault "the server does not take logins after the kills"
check_server_output
stop_server
verdict "rounds=$ROUNDS accepted=$ACCEPTED found=$FOUND missing=$MISSING"
