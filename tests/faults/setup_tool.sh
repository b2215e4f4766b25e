#!/usr/bin/env bash
# The setup tool and the server together: while the server takes logins, the
# tool changes the settings, the administrators and the bans in a loop through
# piped answers. Neither program fails (every tool run ends with status 0 and
# no "Error:" line; no login is refused or cut), and after an administrator's
# "reload" the server has picked up the tool's last changes: the new message
# size limit, the ban and the new administrator.
#
# Usage: setup_tool.sh [--short] [--loops N]
# Defaults: 200 tool runs (--short: 15).
. "$(dirname "$0")/lib.sh"
fault_init setup_tool "$@"
[ -x "$QUADDRICK" ] || { fault "no setup tool $QUADDRICK"; verdict; }

if [ "$SHORT" = 1 ]; then LOOPS=$(opt loops 15); else LOOPS=$(opt loops 200); fi
PORT=$(free_port)
DB=$WORK/setup.db
make_db "$DB" port="$PORT" admin=boss
start_server "$DB"
# The account the tool will ban.
"$ZFAULT" storm --port "$PORT" --prefix victim --count 1 --concurrency 1 --strict 1 \
  --seconds 10 >"$WORK/victim.log" 2>&1 || fault "cannot create the account victim0"

start_client load storm --port "$PORT" --prefix load --reuse 300 --concurrency 10 --strict 1 \
  --seconds 100000 --count 100000000
LOAD_PID=$CLIENT_PID

# One run of the tool: every screen that writes, then the farewell.
answers() {
  local i=$1
  printf '4\n1\n%d\nq\n' $((16000 + i))        # max message size
  printf '5\n1\n%d\nq\n' $((10 + i % 7))        # max offline private messages
  printf '1\n1\nqa%d\n1\nqa%d\n2\nqa%d\n3\nq\n' "$i" "$i" "$i"   # add twice, remove, list
  printf '7\n1\nvictim0\n3\n2\nvictim0\n3\nq\n' # ban, list, unban, list
  printf '9\n1\n1\nq\n'                         # case sensitivity, toggled twice
  printf '6\n1\nWelcome %%username%% (run %d)\n.\nq\n' "$i"
  printf '3\n1\n%d\nq\n' $((60000 + i))         # max users (read at start only)
  printf 'i\nq\nq\n'                            # information screen, then exit
}
TOOL_FAIL=0
for i in $(seq "$LOOPS"); do
  answers "$i" | timeout 30 "$QUADDRICK" "$DB" >"$WORK/tool.out" 2>&1
  status=$?
  if [ $status != 0 ] || grep -a -q '^Error:' "$WORK/tool.out" || ! grep -a -q 'A la prochaine' "$WORK/tool.out"; then
    fault "tool run $i ended with status $status:"
    tail -5 "$WORK/tool.out" | sed 's/^/  tool| /'
    TOOL_FAIL=$((TOOL_FAIL + 1))
    [ $TOOL_FAIL -ge 3 ] && break
  fi
  server_alive || { fault "the server died during tool run $i"; break; }
done
# The last changes: a small size limit, a ban, a new administrator.
printf '4\n1\n5000\nq\n7\n1\nvictim0\nq\n1\n1\nnewboss0\nq\nq\n' |
  timeout 30 "$QUADDRICK" "$DB" >"$WORK/tool.out" 2>&1 || fault "the last tool run failed"
kill -TERM "$LOAD_PID" 2>/dev/null
wait "$LOAD_PID" 2>/dev/null
LOGINS=$(grep -a -c ', version 157' "$WORK/server.out")
grep -a -q 'refused\|FAULT' "$WORK/load.log" && { fault "logins failed during the tool runs:"; show_log load | head; }

"$ZFAULT" reload --port "$PORT" --admin boss --admin-password pw-boss --max-size 5000 \
  --banned victim0 --new-admin newboss0 >"$WORK/reload.log" 2>&1 || fault "the reload did not take the changes"
show_log reload
server_alive || fault "the server is gone"
check_server_output
stop_server
verdict "tool_runs=$LOOPS logins=$LOGINS $(grep -a '^reload:' "$WORK/reload.log")"
