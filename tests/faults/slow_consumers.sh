#!/usr/bin/env bash
# Slow consumers: in a busy room, some members never read. Each of them must
# be ended once its unsent output passes the cap (not before), while every
# other member keeps getting every line, in order, without delay.
#
# Usage: slow_consumers.sh [--short] [--readers K] [--slow S] [--line-size B]
#        [--cap BYTES] [--max-latency MS]
# Defaults: 50 readers and 10 slow members (--short: 8 and 2); the cap is the
# server's output cap of 8 MiB.
. "$(dirname "$0")/lib.sh"
fault_init slow_consumers "$@"

if [ "$SHORT" = 1 ]; then
  READERS=$(opt readers 8); SLOW=$(opt slow 2); LIMIT=60
else
  READERS=$(opt readers 50); SLOW=$(opt slow 10); LIMIT=180
fi
PORT=$(free_port)
DB=$WORK/slow.db
make_db "$DB" port="$PORT"
start_server "$DB"
FD0=$(fd_count "$SERVER_PID")

"$ZFAULT" slow --port "$PORT" --readers "$READERS" --slow "$SLOW" \
  --line-size "$(opt line-size 4000)" --cap "$(opt cap 8388608)" \
  --max-latency "$(opt max-latency 2000)" --seconds "$LIMIT" >"$WORK/slow.log" 2>&1
status=$?
show_log slow | tail -20
[ $status = 0 ] || fault "the slow-consumer client found faults (status $status)"
server_alive || fault "the server is gone"
n=$(grep -a -c 'slow[0-9]*.* has quit' "$WORK/server.out")
[ "$n" -ge "$SLOW" ] || fault "only $n of $SLOW slow clients were reported as gone"
fds_back
[ "$FD1" -le "$FD0" ] || fault "descriptors: $FD0 before, $FD1 after"
note "server rss at the end: $(rss_kb "$SERVER_PID")kB"
check_server_output
stop_server
verdict "$(grep -a '^slow:' "$WORK/slow.log")"
