# Shared by the fault scripts: options, the work directory, starting the
# server and ending every process started here, by pid.
#
# Options every script takes:
#   --short            the quick form run by ctest
#   --server PATH      the server program      (default: <repo>/build/zandrelo)
#   --setup PATH       the setup tool          (default: <repo>/build/quaddrick)
#   --client PATH      the fault client zfault (default: <repo>/build/tests/faults/zfault)
#   --keep             keep the work directory
# and the script's own "--name value" options, left in OPTS.

FAULTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../wait.sh
. "$FAULTS_DIR/../wait.sh"
REPO_DIR=$(cd "$FAULTS_DIR/../.." && pwd)
SHORT=0
KEEP=0
ZANDRELO=$REPO_DIR/build/zandrelo
QUADDRICK=$REPO_DIR/build/quaddrick
ZFAULT=$REPO_DIR/build/tests/faults/zfault
declare -A OPTS=()
PIDS=()
FAILED=0

fault_init() {
  NAME=$1
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --short) SHORT=1 ;;
      --keep) KEEP=1 ;;
      --server) ZANDRELO=$2; shift ;;
      --setup) QUADDRICK=$2; shift ;;
      --client) ZFAULT=$2; shift ;;
      --help|-h) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
      --*) OPTS[${1#--}]=$2; shift ;;
      *) echo "$NAME: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
  done
  for p in "$ZANDRELO" "$ZFAULT"; do
    [ -x "$p" ] || { echo "FAIL $NAME: no program $p"; exit 1; }
  done
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zfault-$NAME.XXXXXX")
  trap fault_cleanup EXIT
  trap 'exit 130' INT TERM
}

# The value of a script option, or the default.
opt() { echo "${OPTS[$1]:-$2}"; }

# Ends every process this script started: TERM, then KILL after 3 s.
fault_cleanup() {
  local pid i
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null
    wait_until 3 gone "$pid" || true
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$KEEP" = 1 ] || [ "$FAILED" != 0 ]; then
    echo "$NAME: work directory kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}

note() { echo "$NAME: $*"; }
fault() { echo "$NAME: FAULT: $*"; FAILED=1; }

# Prints the final verdict and exits with it.
verdict() {
  if [ "$FAILED" = 0 ]; then
    echo "PASS $NAME${1:+: $1}"
    exit 0
  fi
  echo "FAIL $NAME${1:+: $1}"
  exit 1
}

# A free loopback port.
free_port() { "$ZFAULT" freeport; }

# Sets up a database file: zfault conf DB key=value...
make_db() { "$ZFAULT" conf "$@" >/dev/null || { fault "cannot prepare the database $1"; verdict; }; }

# Starts the server on DB (words after DB wrap it, e.g. a limit), waits at
# most 20 s for its "pid:port" line; sets SERVER_PID. Output goes to
# $WORK/server.out and $WORK/server.err. When the port was taken meanwhile by
# another program, a new one is chosen (PORT changes), at most three times.
# An empty DB starts the program with no argument, as a front end is (the
# wrapping words then end with its variables, e.g. env ZANDRELO_ROLE=front).
start_server() {
  local db=$1
  shift
  local line i try
  for try in 1 2 3; do
    : >"$WORK/server.out"
    "$@" "$ZANDRELO" ${db:+"$db"} >>"$WORK/server.out" 2>>"$WORK/server.err" &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    line=
    wait_until 20 listening_or_gone || true
    [ -n "$line" ] && break
    grep -a -q 'Unable to bind socket' "$WORK/server.out" || break
    wait "$SERVER_PID" 2>/dev/null
    PORT=$(free_port)
    make_db "$db" port="$PORT"
  done
  if [ -z "$line" ]; then
    fault "the server did not start:"
    sed 's/^/  | /' "$WORK/server.out" "$WORK/server.err" | tail -20
    verdict
  fi
  if [ "${line%%:*}" != "$SERVER_PID" ]; then
    fault "the server printed pid ${line%%:*}, started as $SERVER_PID"
  fi
}

# The port of the "pid:port" line the server printed.
listening_port() { grep -a -m1 -E '^[0-9]+:[0-9]+$' "$WORK/server.out" | cut -d: -f2; }

# The broker of a network, nats-server: NATS is the program (empty when this
# machine has none). start_broker N starts it on loopback port NATS_PORT
# (chosen by the first call when unset; the same port again after a kill),
# sets NATS_PID and BROKER (the ZANDRELO_BROKER_URL=... word), its output to
# $WORK/nats.N, and waits at most 10 s for it to be ready. A port it chose
# that another program took meanwhile is chosen again, at most three times.
NATS=$(command -v nats-server || { [ -x /usr/sbin/nats-server ] && echo /usr/sbin/nats-server; })
broker_ready() { grep -q 'Server is ready' "$WORK/nats.$1" || gone "$NATS_PID"; }
start_broker() {
  local chosen=0 try
  [ -n "${NATS_PORT:-}" ] || { NATS_PORT=$(free_port); chosen=1; }
  for try in 1 2 3; do
    "$NATS" -a 127.0.0.1 -p "$NATS_PORT" >"$WORK/nats.$1" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    wait_until 10 broker_ready "$1" || true
    grep -q 'Server is ready' "$WORK/nats.$1" && break
    [ "$chosen" = 1 ] && grep -q 'address already in use' "$WORK/nats.$1" || break
    wait "$NATS_PID" 2>/dev/null
    NATS_PORT=$(free_port)
  done
  BROKER=ZANDRELO_BROKER_URL=nats://127.0.0.1:$NATS_PORT
  grep -q 'Server is ready' "$WORK/nats.$1" ||
    { fault "nats-server did not start: $(tail -3 "$WORK/nats.$1")"; verdict; }
}

# The other side of a network, the one not checked: start_peer DB VARS...
# runs the program with the variables VARS on the database DB (empty: no
# argument, as a front end), its output to $WORK/peer.out; waits at most 20 s
# for its "pid:port" line and sets PEER_PID and PEER_PORT. When the port of
# DB was taken meanwhile by another program, a new one is chosen, at most
# three times, as start_server does.
peer_listening_or_gone() {
  grep -a -q -E '^[0-9]+:[0-9]+$' "$WORK/peer.out" 2>/dev/null || gone "$PEER_PID"
}
start_peer() {
  local db=$1 line try
  shift
  for try in 1 2 3; do
    env "$@" "$ZANDRELO" ${db:+"$db"} >"$WORK/peer.out" 2>&1 &
    PEER_PID=$!
    PIDS+=("$PEER_PID")
    wait_until 20 peer_listening_or_gone || true
    line=$(grep -a -m1 -E '^[0-9]+:[0-9]+$' "$WORK/peer.out")
    [ -z "$line" ] && [ -n "$db" ] && grep -a -q 'Unable to bind socket' "$WORK/peer.out" || break
    wait "$PEER_PID" 2>/dev/null
    make_db "$db" port="$(free_port)"
  done
  [ -n "$line" ] || { fault "the peer did not start: $(tail -3 "$WORK/peer.out")"; verdict; }
  PEER_PORT=${line#*:}
}

server_alive() { kill -0 "$SERVER_PID" 2>/dev/null; }
# Whether the process $1 has ended.
gone() { ! kill -0 "$1" 2>/dev/null; }
# Whether the server has printed its "pid:port" line (then in $line), or ended.
listening_or_gone() {
  line=$(grep -m1 -E '^[0-9]+:[0-9]+$' "$WORK/server.out" 2>/dev/null)
  [ -n "$line" ] || gone "$SERVER_PID"
}
# Whether the server holds no more descriptors than $FD0; sets FD1 to its count.
fds_at_baseline() {
  FD1=$(fd_count "$SERVER_PID")
  [ "$FD1" -le "$FD0" ]
}
# Waits at most 10 s for the server's descriptors to come back to $FD0.
fds_back() { wait_until 10 fds_at_baseline || true; }

# Ends the server started last, by pid.
stop_server() {
  local i
  server_alive || return 0
  kill -TERM "$SERVER_PID" 2>/dev/null
  wait_until 5 gone "$SERVER_PID" || true
  kill -KILL "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
}

# Faults for error lines on the server's output and sanitizer reports.
check_server_output() {
  if grep -a -n -E 'SQL Error|^Error:' "$WORK/server.out" | head -5 | grep -q .; then
    fault "the server printed error lines:"
    grep -a -n -E 'SQL Error|^Error:' "$WORK/server.out" | head -5 | sed 's/^/  | /'
  fi
  if grep -a -n -E 'AddressSanitizer|LeakSanitizer|runtime error:' "$WORK/server.err" | grep -q .; then
    fault "sanitizer report:"
    grep -a -E -A12 'AddressSanitizer|LeakSanitizer|runtime error:' "$WORK/server.err" |
      head -30 | sed 's/^/  | /'
  fi
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# User and system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }

# Runs the client in the background with output to $WORK/NAME.log; sets CLIENT_PID.
start_client() {
  local log=$1
  shift
  "$ZFAULT" "$@" >"$WORK/$log.log" 2>"$WORK/$log.err" &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
}

# Waits for the client at most $1 seconds; returns its status (124 when it
# had to be ended).
wait_client() {
  local limit=$1 pid=$CLIENT_PID status
  if ! wait_until "$limit" gone "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
  fi
  wait "$pid"
  status=$?
  return $status
}

# The client's log, shown under the script's name.
show_log() { sed "s/^/  $1| /" "$WORK/$1.log"; }
