#!/usr/bin/env bash
# Descriptor exhaustion: the server runs under a low open-file limit that it
# cannot raise, holds as many logged-in clients as fit, and is then offered
# many more connections. It must refuse what it cannot accept, say so in a
# line, not spin, keep serving the clients it holds, serve new clients once
# descriptors are free again, and end with its descriptors back to baseline.
#
# Usage: fd_exhaustion.sh [--short] [--limit N] [--hold K] [--extra M] [--seconds T]
# Defaults: limit 256, 200 held, 600 extra for 20 s (--short: 64, 30, 80, 4 s).
#
# A server built with UndefinedBehaviorSanitizer cannot be checked while it
# has no descriptor left: the sanitizer's vptr check tests memory through a
# pipe, and without a free descriptor it takes every object for a bad one and
# aborts. Against such a build nothing is sent while the server is out of
# descriptors, and the held clients are checked once the extra ones are gone.
. "$(dirname "$0")/lib.sh"
fault_init fd_exhaustion "$@"

if [ "$SHORT" = 1 ]; then
  LIMIT=$(opt limit 64); HOLD=$(opt hold 30); EXTRA=$(opt extra 80); T=$(opt seconds 4)
else
  LIMIT=$(opt limit 256); HOLD=$(opt hold 200); EXTRA=$(opt extra 600); T=$(opt seconds 20)
fi
PORT=$(free_port)
DB=$WORK/fd.db
make_db "$DB" port="$PORT"
# The server raises its own limit when it may; as root it may unless the
# capability is dropped.
WRAP=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || { fault "running as root without setpriv: the limit cannot hold"; verdict; }
  WRAP=(setpriv --bounding-set -sys_resource --inh-caps -sys_resource)
fi
start_server "$DB" bash -c "ulimit -n $LIMIT && exec \"\$@\"" limited "${WRAP[@]}"
note "server limit: $(awk '/Max open files/ {print $4}' "/proc/$SERVER_PID/limits"), descriptors at start: $(fd_count "$SERVER_PID")"
FD0=$(fd_count "$SERVER_PID")
CPU0=$(cpu_ticks "$SERVER_PID")
T0=$(date +%s%N)
QUIET=0
if grep -a -q __ubsan_handle_dynamic_type_cache_miss "$ZANDRELO"; then
  QUIET=1
  note "sanitizer build: no requests while the server is out of descriptors"
fi
"$ZFAULT" exhaust --port "$PORT" --hold "$HOLD" --extra "$EXTRA" --seconds "$T" --quiet "$QUIET" \
  >"$WORK/exhaust.log" 2>&1
status=$?
CPU1=$(cpu_ticks "$SERVER_PID")
T1=$(date +%s%N)
show_log exhaust | tail -12
[ $status = 0 ] || fault "the exhaustion client found faults (status $status)"
server_alive || fault "the server is gone"
# Not spinning: the server used well under one core while refusing.
HZ=$(getconf CLK_TCK)
PCT=$(( (CPU1 - CPU0) * 100 * 1000000000 / HZ / (T1 - T0 + 1) ))
note "server cpu while refusing: ${PCT}% of one core"
[ "$PCT" -lt 50 ] || fault "the server spun: ${PCT}% of one core"
grep -a -q -i 'accept' "$WORK/server.out" || fault "the server printed no line about the refused connections"
grep -a -i 'accept' "$WORK/server.out" | sort | uniq -c | head -3 | sed 's/^/  server| /'
fds_back
[ "$FD1" -le "$FD0" ] || fault "descriptors: $FD0 before, $FD1 after"
check_server_output
stop_server
verdict "$(grep -a '^exhaust:' "$WORK/exhaust.log") cpu=${PCT}% fds=$FD0/$FD1"
