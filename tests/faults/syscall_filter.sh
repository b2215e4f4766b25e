#!/usr/bin/env bash
# The system call filter of the systemd unit against what the server really
# calls: the server runs as an unprivileged user under `strace -f` through a
# workload that takes it down its paths (logins, refused logins, rooms,
# private messages and their acknowledgements, searches reaching enough users
# that the writer threads write, administration commands, a store error,
# SIGHUP, SIGTERM), and every system call it made, on any of its threads, must
# be allowed by the unit's SystemCallFilter= lines, their groups expanded by
# `systemd-analyze syscall-filter`. A call that is not allowed fails the
# check and is named, with the first line of the trace that made it.
# The workload must also have shown its paths on the server's output, so a
# workload that quietly stopped covering one fails too.
#
# Skipped (status 77) where strace or systemd-analyze is missing, or where
# this machine does not let strace trace (some containers).
#
# With --role front or --role core the program traced is that side of a
# network (a core and a front end over a real broker, nats-server; the
# other side and the broker untraced), checked against that side's unit:
# clients log in and work through the front end, the broker goes and comes
# back, and the traced side stops on SIGTERM.
#
# Usage: syscall_filter.sh [--short] --unit PATH [--role single|front|core] [--server P]
#                          [--client P] [--keep]
#   --unit   the unit file whose filter is checked (contrib/zandrelo.service,
#            or contrib/zandrelo-front@.service with --role front)
#   --role   what is traced: the server (single, the default), a front end
#            or a core
#   --user   the unprivileged user to run as when started by root (nobody)
. "$(dirname "$0")/lib.sh"
fault_init syscall_filter "$@"

skip() { echo "SKIP syscall_filter: $*"; exit 77; }
UNIT=$(opt unit "$REPO_DIR/contrib/zandrelo.service")
[ -f "$UNIT" ] || { fault "no unit file $UNIT"; verdict; }
command -v strace >/dev/null || skip "no strace here (tools/need-packages strace)"
command -v systemd-analyze >/dev/null || skip "no systemd-analyze here (tools/need-packages systemd)"

# --- the filter of the unit, expanded ----------------------------------------

# Prints the system calls of one filter item: a group, expanded with the
# groups it holds, or a call's own name.
expand() {
  local item=$1 listing name
  if [ "${item#@}" = "$item" ]; then
    echo "$item"
    return
  fi
  listing=$(systemd-analyze syscall-filter --no-pager "$item" 2>&1) ||
    { echo "!$item: $(head -1 <<<"$listing")"; return; }
  # The first line names the group itself; the rest are indented names and
  # comments.
  for name in $(tail -n +2 <<<"$listing" | sed -n 's/^ \{1,\}\([-@a-z0-9_]\{1,\}\)$/\1/p'); do
    expand "$name"
  done
}

# The unit's SystemCallFilter= lines in order, as systemd reads them: the
# first decides whether the list is one of allowed calls or of refused ones
# (a leading ~); each later line adds to it or takes from it; an empty
# assignment starts over.
: >"$WORK/allowed"
mode=
while IFS= read -r value; do
  if [ -z "$value" ]; then
    mode=
    : >"$WORK/allowed"
    continue
  fi
  negate=0
  [ "${value#\~}" != "$value" ] && { negate=1; value=${value#\~}; }
  [ -n "$mode" ] || mode=$([ $negate = 1 ] && echo deny || echo allow)
  for item in $value; do expand "$item"; done | sort -u >"$WORK/items"
  if grep -q '^!' "$WORK/items"; then
    fault "systemd-analyze cannot expand a group of $UNIT: $(grep -m1 '^!' "$WORK/items")"
    verdict
  fi
  # In an allow list, a ~ line removes; in a deny list, a plain line does.
  if { [ "$mode" = allow ] && [ $negate = 0 ]; } || { [ "$mode" = deny ] && [ $negate = 1 ]; }; then
    sort -u "$WORK/allowed" "$WORK/items" >"$WORK/merged"
  else
    comm -23 <(sort -u "$WORK/allowed") "$WORK/items" >"$WORK/merged"
  fi
  mv "$WORK/merged" "$WORK/allowed"
done < <(sed -n 's/^[[:space:]]*SystemCallFilter=[[:space:]]*//p' "$UNIT" | sed 's/[[:space:]]*$//')
[ -n "$mode" ] || { fault "$UNIT has no SystemCallFilter= line"; verdict; }
[ "$mode" = allow ] ||
  { fault "$UNIT filters by a list of refused calls; this check reads only an allow list"; verdict; }
[ -s "$WORK/allowed" ] || { fault "the filter of $UNIT allows no call"; verdict; }
note "the unit allows $(wc -l <"$WORK/allowed") system calls"

# --- the server under strace, as an unprivileged user ------------------------

# Started by root (CI), the server runs as an unprivileged user with no
# capability left, as systemd starts it: as root, SQLite makes calls (fchown
# of its -wal and -shm to the database's owner) that the server as its own
# user never makes.
as_user=()
if [ "$(id -u)" = 0 ]; then
  user=$(opt user nobody)
  id "$user" >/dev/null 2>&1 || skip "no user $user here"
  as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups
    --inh-caps=-all --bounding-set=-all --no-new-privs --)
  chmod 0755 "$WORK"
  # A copy of the program, which that user reaches wherever the build tree is
  # (a checkout under /root is closed to others).
  mkdir -p "$WORK/bin"
  cp "$ZANDRELO" "$WORK/bin/zandrelo"
  ZANDRELO=$WORK/bin/zandrelo
  "${as_user[@]}" test -x "$ZANDRELO" || skip "$user cannot run programs under $WORK"
fi

# Can strace trace here at all, as that user?
if ! "${as_user[@]}" strace -f -qq -o /dev/null true 2>"$WORK/strace-probe"; then
  skip "strace cannot trace here: $(head -1 "$WORK/strace-probe")"
fi

PORT=$(free_port)
DB=$WORK/data/filter.db
mkdir -p "$WORK/data"
make_db "$DB" port="$PORT" admin=sf_admin motd=%username%
[ ${#as_user[@]} = 0 ] || chown -R "$user" "$WORK/data"

# Microseconds of the clock, for waits bounded by time.
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
# True until $1 seconds after the moment (now_us) $2.
within() { [ $(($(now_us) - $2)) -lt $(($1 * 1000000)) ]; }

# Starts the server (its arguments SERVER_ARGS, the database DB unless a
# front end runs) under strace as that user, its trace to the file $1 (the
# words after it are put before the command, e.g. an environment variable),
# and waits at most 30 s for its "pid:port" line. Sets SERVER_PID (the
# server's own pid, from that line), LISTEN_PORT and STRACE_PID. When the
# port of DB was taken meanwhile by another program, a new one is chosen, at
# most three times, as start_server does.
SERVER_ARGS=("$DB")
traced_listening_or_gone() {
  grep -a -q -E '^[0-9]+:[0-9]+$' "$WORK/server.out" 2>/dev/null || gone "$STRACE_PID"
}
traced_server() {
  local trace=$1 line try
  shift
  for try in 1 2 3; do
    : >"$WORK/server.out"
    env "$@" "${as_user[@]}" strace -f -qq -e trace=all -o "$trace" \
      "$ZANDRELO" "${SERVER_ARGS[@]}" >>"$WORK/server.out" 2>>"$WORK/server.err" &
    STRACE_PID=$!
    PIDS+=("$STRACE_PID")
    wait_until 30 traced_listening_or_gone || true
    line=$(grep -a -m1 -E '^[0-9]+:[0-9]+$' "$WORK/server.out" 2>/dev/null)
    [ -z "$line" ] && [ ${#SERVER_ARGS[@]} -gt 0 ] &&
      grep -a -q 'Unable to bind socket' "$WORK/server.out" || break
    wait "$STRACE_PID" 2>/dev/null
    PORT=$(free_port)
    make_db "${SERVER_ARGS[0]}" port="$PORT"
  done
  if [ -z "$line" ]; then
    fault "the server did not start under strace:"
    sed 's/^/  | /' "$WORK/server.out" "$WORK/server.err" | tail -20
    verdict
  fi
  # The server before its tracer, so that the cleanup ends it first.
  SERVER_PID=${line%%:*}
  LISTEN_PORT=${line#*:}
  PIDS=("$SERVER_PID" "${PIDS[@]}")
}

# Waits at most $2 seconds for a line of the server's output matching $1
# (colours taken out).
wait_line() {
  local start going
  start=$(now_us)
  while :; do
    # Whether to look again is settled before this look, so that a last
    # line printed just before the server ended is still seen.
    going=0
    server_alive && within "$2" "$start" && going=1
    sed 's/\x1b\[[0-9;]*m//g' "$WORK/server.out" | grep -a -q -E "$1" && return 0
    [ $going = 1 ] || return 1
    sleep 0.1
  done
}

# The orderly stop of the traced server, and the end of its tracer.
STOP_LINE='^Server stopped on SIGTERM'
stop_traced() {
  local start
  kill -TERM "$SERVER_PID"
  wait_line "$STOP_LINE" 20 || fault "no orderly stop after SIGTERM"
  start=$(now_us)
  while within 20 "$start" && kill -0 "$STRACE_PID" 2>/dev/null; do sleep 0.1; done
  kill -0 "$STRACE_PID" 2>/dev/null && fault "strace did not end with the server"
  wait "$STRACE_PID" 2>/dev/null
}

# The metrics endpoint, on as the unit turns it on (its threads accept and
# serve HTTP), on a port of its own.
METRICS_PORT=$(free_port)
METRICS=ZANDRELO_METRICS_LISTEN=127.0.0.1:$METRICS_PORT
# One scrape of the endpoint, over bash's own TCP: the response's first line.
scrape() {
  local line
  exec 8<>"/dev/tcp/127.0.0.1/$METRICS_PORT" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&8
  IFS= read -r -t 10 line <&8
  cat <&8 >/dev/null
  exec 8<&-
  [[ $line == "HTTP/1."?" 200"* ]]
}

# check_calls TRACE...: every system call in the traces is one the unit's
# filter allows, and every socket made is of a family it allows. Leaves the
# calls made in $WORK/called and those refused in $WORK/refused.
check_calls() {
  local call family families
  cat "$@" | sed -n 's/^[0-9]\{1,\} \{1,\}\([a-z0-9_]\{1,\}\)(.*/\1/p' | sort -u >"$WORK/called"
  [ -s "$WORK/called" ] || { fault "the traces hold no call"; verdict; }
  comm -23 "$WORK/called" "$WORK/allowed" >"$WORK/refused"
  while read -r call; do
    fault "the server called $call, which the filter of $(basename "$UNIT") does not allow:"
    cat "$@" | grep -m1 -E "^[0-9]+ +$call\(" | cut -c1-200 | sed 's/^/  | /'
  done <"$WORK/refused"
  families=$(sed -n 's/^[[:space:]]*RestrictAddressFamilies=//p' "$UNIT" | tr -s ' \t' '\n' | grep .)
  [ -n "$families" ] || fault "$UNIT does not restrict the address families"
  for family in $(cat "$@" | sed -n 's/^[0-9]\{1,\} \{1,\}socket(\(AF_[A-Z0-9]*\),.*/\1/p' | sort -u); do
    grep -qx "$family" <<<"$families" ||
      fault "the server made a socket of $family, which RestrictAddressFamilies= of $(basename "$UNIT") refuses"
  done
}

# --- a network: a core and a front end over a real broker -------------------

ROLE=$(opt role single)
case "$ROLE" in single | front | core) ;; *) fault "--role is single, front or core"; verdict ;; esac
if [ "$ROLE" != single ]; then
  [ -n "$NATS" ] || skip "no nats-server here (tools/need-packages nats-server)"
  start_broker 1
  FRONT_ENV=(ZANDRELO_ROLE=front ZANDRELO_FRONT_ID=sf "$BROKER" ZANDRELO_FRONT_LISTEN=127.0.0.1:0)
  # The other side, untraced: start_peer (lib.sh).
  if [ "$ROLE" = front ]; then
    # A core of its own on a store of its own, then the traced front end.
    CORE_DB=$WORK/data/core.db
    make_db "$CORE_DB" port="$(free_port)"
    start_peer "$CORE_DB" ZANDRELO_ROLE=core "$BROKER"
    SERVER_ARGS=()
    STOP_LINE='^Front end stopped on SIGTERM'
    traced_server "$WORK/data/trace.net" "${FRONT_ENV[@]}"
    FRONT_PORT=$LISTEN_PORT
    REACHED_OUT=$WORK/server.out
  else
    # The traced core, on the unit's metrics, then a front end for it.
    traced_server "$WORK/data/trace.net" ZANDRELO_ROLE=core "$BROKER" "$METRICS"
    start_peer "" "${FRONT_ENV[@]}"
    FRONT_PORT=$PEER_PORT
    REACHED_OUT=$WORK/peer.out
  fi
  start=$(now_us)
  while within 10 "$start" && ! grep -q '^Core reached: accepting connections' "$REACHED_OUT"; do sleep 0.1; done
  grep -q '^Core reached: accepting connections' "$REACHED_OUT" || fault "the front end did not reach the core"
  # Clients through the front end: logins, rooms, private messages,
  # searches, departures.
  start_client churn churn --port "$FRONT_PORT" --clients "$(opt clients 60)" --seconds "$(opt seconds 4)" \
    --think 300 --prefix sf_n
  wait_client 60 || note "churn found faults under strace (not this check's concern): $(tail -1 "$WORK/churn.log")"
  grep -a -q -E '^churn: .* logins=[1-9]' "$WORK/churn.log" ||
    fault "no client logged in through the front end: $(grep -a -m1 '^churn: clients' "$WORK/churn.log")"
  [ "$ROLE" = front ] || scrape || fault "the core's metrics endpoint did not answer"
  # The broker goes and comes back: each side resets, and the broker client
  # reconnects on its own threads.
  kill -KILL "$NATS_PID"
  wait "$NATS_PID" 2>/dev/null
  wait_line '^Broker .*: closing ' 10 || fault "the traced $ROLE did not see the broker go"
  start_broker 2
  start=$(now_us)
  while within 15 "$start" && [ "$(grep -c '^Core reached: accepting connections' "$REACHED_OUT")" -lt 2 ]; do
    sleep 0.1
  done
  [ "$(grep -c '^Core reached: accepting connections' "$REACHED_OUT")" -ge 2 ] ||
    fault "the front end did not reach the core again once the broker was back"
  stop_traced
  check_calls "$WORK/data/trace.net"
  verdict "$(wc -l <"$WORK/called") distinct calls of the $ROLE, $(wc -l <"$WORK/refused") not allowed"
fi

# First as the unit starts it, with the writer threads counted from the
# cores: start, one scrape and stop.
traced_server "$WORK/data/trace.start" "$METRICS"
wait_line '^Metrics served on ' 10 || fault "the metrics endpoint did not start"
scrape || fault "the metrics endpoint did not answer"
stop_traced

# Then through the workload, with several writer threads even on a machine
# of one core, so that the parallel flush runs on them.
traced_server "$WORK/data/trace.work" ZANDRELO_WRITE_THREADS=4 "$METRICS"

# Every request on bad and good input, refused logins among them (a wrong
# password, bad names), and the administration commands.
"$ZFAULT" badinput --port "$PORT" --admin sf_admin --admin-password adminpw --max-size 16384 \
  --case-insensitive 0 >"$WORK/badinput.log" 2>&1 ||
  note "badinput found faults under strace (not this check's concern): $(tail -1 "$WORK/badinput.log")"

# Clients that log in, join rooms, chat, send private messages and
# acknowledge the ones they get, search, and leave in every way. A search
# from one of them reaches every client online, enough connections for the
# flush to go to the writer threads.
clients=$(opt clients 150)
start_client churn churn --port "$PORT" --clients "$clients" --seconds "$(opt seconds 6)" \
  --think 300 --prefix sf_c
wait_client 90 || note "churn found faults under strace (not this check's concern): $(tail -1 "$WORK/churn.log")"

# A store error: another program holds the write lock past the server's
# wait, while new accounts are made. The lock's holder reads its statements
# from a pipe this script writes, so it holds the lock until told to let go.
if command -v sqlite3 >/dev/null; then
  mkfifo "$WORK/locker.in"
  "${as_user[@]}" sqlite3 "$DB" <"$WORK/locker.in" >"$WORK/locker.log" 2>&1 &
  LOCKER_PID=$!
  PIDS+=("$LOCKER_PID")
  exec 9>"$WORK/locker.in"
  # It waits for the server's own short transactions rather than failing
  # at the first one it meets.
  echo ".timeout 10000" >&9
  echo "BEGIN IMMEDIATE;" >&9
  # Its shell says when the statement before has returned, locked or not:
  # no probe of ours competes with it for the lock meanwhile.
  echo ".shell touch '$WORK/data/locker.held'" >&9
  wait_until 60 test -e "$WORK/data/locker.held" || true
  "${as_user[@]}" sqlite3 "$DB" "BEGIN IMMEDIATE; ROLLBACK;" 2>/dev/null &&
    fault "the other program did not get the write lock"
  start_client storm storm --port "$PORT" --concurrency 5 --count 10 --seconds 10 --prefix sf_s
  wait_line '^Store error \(database is locked\)' 15 || fault "no store error while the file was locked"
  wait_client 20
  echo "COMMIT;" >&9
  exec 9>&-
  wait_until 30 gone "$LOCKER_PID" || fault "the holder of the lock did not end"
  wait "$LOCKER_PID" 2>/dev/null
else
  fault "no sqlite3 here to lock the store with (tools/need-packages sqlite3)"
fi

for _ in 1 2 3; do scrape || fault "the metrics endpoint did not answer under the workload"; done
kill -HUP "$SERVER_PID"
wait_line '^Configuration and admins list reloaded' 10 || fault "no reload after SIGHUP"
stop_traced

# What the workload must have taken the server through.
sed 's/\x1b\[[0-9;]*m//g' "$WORK/server.out" >"$WORK/server.plain"
for want in '^User logging in : sf_c[0-9]+, version' 'Impossible to login \(Bad password\)' \
  '^sf_admin is an admin\.' '^User sf_c[0-9]+ has quit\.' '^Store error \(database is locked\)'; do
  grep -a -q -E "$want" "$WORK/server.plain" || fault "the workload did not show /$want/ on the output"
done
grep -a -q -E '^churn: .* pms_acked=[1-9]' "$WORK/churn.log" ||
  fault "no private message was acknowledged: $(grep -a -m1 '^churn: clients' "$WORK/churn.log")"

# --- every call made, against the unit ---------------------------------------

TRACES=("$WORK/data/trace.start" "$WORK/data/trace.work")
check_calls "${TRACES[@]}"
# The writer threads wrote: more than one thread sent on sockets.
writers=$(grep -E '^[0-9]+ +sendmsg\(' "$WORK/data/trace.work" | awk '{print $1}' | sort -u | wc -l)
[ "$writers" -ge 2 ] || fault "only $writers thread(s) wrote to sockets: the writer threads were not used"
verdict "$(wc -l <"$WORK/called") distinct calls, $(wc -l <"$WORK/refused") not allowed; $writers threads wrote"
