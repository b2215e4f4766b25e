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
start_server() {
  local db=$1
  shift
  local line i try
  for try in 1 2 3; do
    : >"$WORK/server.out"
    "$@" "$ZANDRELO" "$db" >>"$WORK/server.out" 2>>"$WORK/server.err" &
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
