#!/usr/bin/env bash
# Descriptor exhaustion: the server runs under a low open-file limit that it
# cannot raise, holds as many logged-in clients as fit, and is then offered
# many more connections. It must refuse what it cannot accept, say so in a
# line, not spin, keep serving the clients it holds, serve new clients once
# descriptors are free again, and end with its descriptors back to baseline.
#
# With --role front the same is asked of a front end: it runs under the
# limit, with a core (not limited) and a broker (nats-server) beside it, and
# the clients connect to the front end. It must also raise a soft limit
# that is below its hard one, as the server does. Skipped (status 77) where
# there is no nats-server.
#
# Usage: fd_exhaustion.sh [--short] [--role single|front] [--limit N] [--hold K] [--extra M]
#                         [--seconds T]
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
ROLE=$(opt role single)
case "$ROLE" in single | front) ;; *) fault "--role is single or front"; verdict ;; esac
WHO=server
[ "$ROLE" = single ] || WHO="front end"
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
if [ "$ROLE" = single ]; then
  start_server "$DB" bash -c "ulimit -n $LIMIT && exec \"\$@\"" limited "${WRAP[@]}"
else
  [ -n "$NATS" ] || { echo "SKIP $NAME: no nats-server here (tools/need-packages nats-server)"; exit 77; }
  start_broker 1
  # Its clients, through the front end, are all at 127.0.0.1.
  start_peer "$DB" ZANDRELO_ROLE=core "$BROKER" ZANDRELO_FRONT_UNLIMITED_ADDRESS=127.0.0.1
  FRONT_ENV=(env ZANDRELO_ROLE=front "$BROKER" ZANDRELO_FRONT_LISTEN=127.0.0.1:0)
  # Given room below its hard limit, a front end takes it at start.
  start_server "" bash -c "ulimit -S -n $LIMIT && exec \"\$@\"" limited "${FRONT_ENV[@]}" \
    ZANDRELO_FRONT_ID=raised
  SOFT=$(awk '/Max open files/ {print $4}' "/proc/$SERVER_PID/limits")
  HARD=$(awk '/Max open files/ {print $5}' "/proc/$SERVER_PID/limits")
  note "front end started with a soft limit of $LIMIT: soft $SOFT, hard $HARD"
  [ "$SOFT" -gt "$LIMIT" ] || fault "the front end did not raise its descriptor limit ($SOFT of $HARD)"
  stop_server
  # The one checked: under a limit it cannot raise.
  start_server "" bash -c "ulimit -n $LIMIT && exec \"\$@\"" limited "${WRAP[@]}" "${FRONT_ENV[@]}" \
    ZANDRELO_FRONT_ID=limited
  PORT=$(listening_port)
  core_reached() { grep -a -q '^Core reached: accepting connections' "$WORK/server.out" || ! server_alive; }
  wait_until 20 core_reached || true
  grep -a -q '^Core reached: accepting connections' "$WORK/server.out" ||
    { fault "the front end did not reach the core: $(tail -3 "$WORK/server.out")"; verdict; }
fi
note "$WHO limit: $(awk '/Max open files/ {print $4}' "/proc/$SERVER_PID/limits"), descriptors at start: $(fd_count "$SERVER_PID")"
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
server_alive || fault "the $WHO is gone"
# Not spinning: it used well under one core while refusing.
HZ=$(getconf CLK_TCK)
PCT=$(( (CPU1 - CPU0) * 100 * 1000000000 / HZ / (T1 - T0 + 1) ))
note "$WHO cpu while refusing: ${PCT}% of one core"
[ "$PCT" -lt 50 ] || fault "the $WHO spun: ${PCT}% of one core"
grep -a -q '^Unable to accept a connection: ' "$WORK/server.out" ||
  fault "the $WHO printed no line about the refused connections"
grep -a '^Unable to accept a connection: ' "$WORK/server.out" | sort | uniq -c | head -3 | sed 's/^/  server| /'
fds_back
[ "$FD1" -le "$FD0" ] || fault "descriptors: $FD0 before, $FD1 after"
check_server_output
stop_server
verdict "$(grep -a '^exhaust:' "$WORK/exhaust.log") cpu=${PCT}% fds=$FD0/$FD1"
