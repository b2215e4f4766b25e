#!/usr/bin/env bash
# Kill -9 while private messages flow: pairs of users exchange messages that
# the recipients never acknowledge; the server is killed with SIGKILL in the
# middle, then started again on the same file, several rounds. Afterwards
# every message that any recipient had been shown is still held: each
# recipient, logging in, is sent it again with the same id.
#
# Usage: pm_kill9.sh [--short] [--rounds R] [--seconds S] [--pairs N] [--window W]
# Defaults: 4 rounds of 10 s (--short: 2 rounds of 2 s), 10 pairs, window 8.
. "$(dirname "$0")/lib.sh"
fault_init pm_kill9 "$@"

if [ "$SHORT" = 1 ]; then
  ROUNDS=$(opt rounds 2); RUN=$(opt seconds 2)
else
  ROUNDS=$(opt rounds 4); RUN=$(opt seconds 10)
fi
PAIRS=$(opt pairs 10)
WINDOW=$(opt window 8)
PORT=$(free_port)
DB=$WORK/pm.db
make_db "$DB" port="$PORT"
: >"$WORK/shown"
for r in $(seq "$ROUNDS"); do
  start_server "$DB"
  start_client pmsend$r pmsend --port "$PORT" --out "$WORK/shown" --prefix "r${r}_" \
    --pairs "$PAIRS" --window "$WINDOW" --seconds $((RUN + 30))
  sleep "$RUN"
  server_alive || fault "round $r: the server died before it was killed"
  kill -KILL "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null
  wait_client 40
  show_log pmsend$r
  check_server_output
done
start_server "$DB"
"$ZFAULT" pmcheck --port "$PORT" --shown "$WORK/shown" >"$WORK/pmcheck.log" 2>&1 ||
  fault "messages that were shown are no longer held"
show_log pmcheck | tail -8
check_server_output
stop_server
verdict "rounds=$ROUNDS $(tail -n 1 "$WORK/pmcheck.log")"
