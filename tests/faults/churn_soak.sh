#!/usr/bin/env bash
# Churn soak: many clients connect, log in, join rooms, chat, send private
# messages and go away at random (close, reset, a frame cut short, gone before
# the login reply) for a bounded time. The server must not crash; its resident
# memory must stay flat after the warm-up; its open descriptors must come back
# to the baseline once every client is gone.
#
# Usage: churn_soak.sh [--short] [--clients N] [--seconds T] [--think MS] [--life S]
#        [--rss-growth PERCENT]
# Defaults: 2000 clients for 600 s (--short: 100 clients for 8 s, memory only
# reported, since a short run under a sanitizer has no steady state).
. "$(dirname "$0")/lib.sh"
fault_init churn_soak "$@"

if [ "$SHORT" = 1 ]; then
  CLIENTS=$(opt clients 100); SECONDS_RUN=$(opt seconds 8); EVERY=1
else
  CLIENTS=$(opt clients 2000); SECONDS_RUN=$(opt seconds 600); EVERY=5
fi
GROWTH=$(opt rss-growth 15)
PORT=$(free_port)
DB=$WORK/churn.db
make_db "$DB" port="$PORT" max_users=$((CLIENTS + 100))
start_server "$DB"
FD0=$(fd_count "$SERVER_PID")
RSS0=$(rss_kb "$SERVER_PID")
note "baseline: rss=${RSS0}kB fds=$FD0; $CLIENTS clients for ${SECONDS_RUN}s"

start_client churn churn --port "$PORT" --clients "$CLIENTS" --seconds "$SECONDS_RUN" \
  --think "$(opt think 500)" --life "$(opt life 5)" --seed "$$"
# Memory and descriptors while the load runs: "seconds rss_kB fds".
: >"$WORK/samples"
t=0
while kill -0 "$CLIENT_PID" 2>/dev/null && [ $t -le $((SECONDS_RUN + 60)) ]; do
  server_alive || break
  echo "$t $(rss_kb "$SERVER_PID") $(fd_count "$SERVER_PID")" >>"$WORK/samples"
  sleep "$EVERY"
  t=$((t + EVERY))
done
wait_client $((SECONDS_RUN + 90))
status=$?
show_log churn | tail -5
[ $status = 0 ] || fault "the churn client found faults (status $status)"
server_alive || fault "the server is gone"

# Every client has gone: the descriptors come back to the baseline.
fds_back
RSS1=$(rss_kb "$SERVER_PID")
[ "$FD1" -le "$FD0" ] || fault "descriptors: $FD0 before, $FD1 after every client left"

# Flat memory: the largest sample of the last quarter against the largest of
# the second fifth of the run (after the warm-up).
read -r WARM LATE PEAK <<<"$(awk -v T="$SECONDS_RUN" '
  $1 >= T/5 && $1 < 2*T/5 && $2 > w { w = $2 }
  $1 >= 3*T/4 && $1 <= T && $2 > l { l = $2 }
  $2 > p { p = $2 }
  END { print w+0, l+0, p+0 }' "$WORK/samples")"
note "rss: start ${RSS0}kB, after warm-up ${WARM}kB, last quarter ${LATE}kB, peak ${PEAK}kB, end ${RSS1}kB"
note "descriptors: before $FD0, peak $(awk '$3 > m { m = $3 } END { print m+0 }' "$WORK/samples"), after $FD1"
if [ "$SHORT" = 0 ] && [ "$WARM" -gt 0 ]; then
  limit=$((WARM + WARM * GROWTH / 100))
  [ "$LATE" -le "$limit" ] || fault "memory grew after the warm-up: ${WARM}kB -> ${LATE}kB (limit ${limit}kB)"
fi
check_server_output
stop_server
verdict "$(grep -a '^churn: clients' "$WORK/churn.log") rss_kB=$RSS0/$WARM/$LATE/$RSS1 fds=$FD0/$FD1"
