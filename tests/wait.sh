# Sourced by the test scripts: a wait for a thing, bounded by wall time.

# wait_until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds,
# for at most SECONDS of wall time (a busy machine runs it fewer times, and
# still waits as long); its success, or 1 once the time has passed.
wait_until() {
  local limit=$1 end
  shift
  end=$((${EPOCHREALTIME/./} + limit * 1000000))
  until "$@"; do
    ((${EPOCHREALTIME/./} < end)) || return 1
    sleep 0.05
  done
}
