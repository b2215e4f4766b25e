#!/usr/bin/env bash
# What `cmake --install` (and so the Debian package) puts on a machine: both
# programs, both manual pages with the sections an operator looks for, and
# the systemd unit pointed at the server under the prefix given at install
# time (its reload and its start-up step run as systemd would), the front
# ends' template unit (confined as the server is, verified and rated by
# systemd-analyze where it is installed, and a front end started with its
# environment against a real broker where nats-server is installed, and a
# core started as the server's unit starts one, which that front end reaches), the
# copyright file and the changelog. Also checks that the package's
# maintainer scripts parse.
#
#   install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck source=wait.sh
. "$(dirname "$0")/wait.sh"

cmake --install "$build" --prefix "$dest/opt/z" >/dev/null

for p in zandrelo quaddrick; do
  [ -x "$dest/opt/z/bin/$p" ] || fail "bin/$p is not installed"
done

for page in zandrelo quaddrick; do
  f=$dest/opt/z/share/man/man8/$page.8.gz
  [ -f "$f" ] || fail "share/man/man8/$page.8.gz is not installed"
  text=$(gzip -dc "$f") || fail "$page.8.gz is not gzip"
  grep -q "^\.TH $(tr a-z A-Z <<<"$page") 8 " <<<"$text" || fail "$page.8 has no .TH line for section 8"
  for section in NAME SYNOPSIS OPTIONS '"EXIT STATUS"' '"STANDARD OUTPUT"' FILES SIGNALS; do
    grep -qx "\.SH $section" <<<"$text" || fail "$page.8 has no $section section"
  done
  grep -q 'zandrelo\.db\\-wal' <<<"$text" || fail "$page.8 does not name the -wal file"
  grep -q '/var/db/zandrelo/zandrelo\.db' <<<"$text" || fail "$page.8 does not name the default database"
done

unit=$dest/opt/z/lib/systemd/system/zandrelo.service
[ -f "$unit" ] || fail "lib/systemd/system/zandrelo.service is not installed"
grep -qx "ExecStart=$dest/opt/z/bin/zandrelo /var/db/zandrelo/zandrelo.db" "$unit" ||
  fail "the unit does not start the installed server: $(grep ExecStart= "$unit")"
grep -qx 'User=zandrelo' "$unit" || fail "the unit does not run as zandrelo"

# The command of a key of the unit, as systemd would run it: $MAINPID
# becomes the second argument, and "$$" a literal "$".
unit_command() {
  sed -n "s/^$1=+\{0,1\}//p" "$unit" |
    sed -e 's/\$\$/\x01/g' -e "s/\\\$MAINPID\|\\\${MAINPID}/${2:-}/g" -e 's/\x01/$/g'
}

# The reload needs nothing beyond the shell: it still signals the server with
# no PATH and, where this runs as root, with the kill program of procps made
# unusable (a minimal system has no procps).
bash -c 'trap "echo hup >&3; exit 0" HUP; echo >&4; while :; do sleep 0.05; done' \
  3>"$dest/hup" 4>"$dest/trapped" &
target=$!
# The signal is sent once the trap is set, not after a guess at how long that takes.
wait_until 10 test -s "$dest/trapped" || fail "the stand-in for the server did not start"
reload=$(unit_command ExecReload $target)
[ -n "$reload" ] || fail "the unit has no ExecReload"
eval "set -- $reload"
no_kill=()
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare --mount true 2>/dev/null; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  no_kill=(unshare --mount --propagation private sh -c \
    'k=$(readlink -f /bin/kill); [ ! -e "$k" ] || mount --bind /dev/null "$k"; exec "$@"' sh)
fi
"${no_kill[@]}" env -i MAINPID=$target PATH=/nonexistent "$@" || fail "the reload command failed: $reload"
wait_until 5 test -s "$dest/hup" || true
kill "$target" 2>/dev/null || true
wait "$target" 2>/dev/null || true
[ "$(cat "$dest/hup")" = hup ] || fail "the reload command sent no SIGHUP: $reload"

# The directory is made only when it is missing: an existing one keeps the
# mode its administrator gave it (here run on a directory of the test's own,
# owned by this user).
pre=$(unit_command ExecStartPre)
pre=${pre//\/var\/db\/zandrelo/$dest\/db}
pre=${pre//-o zandrelo -g zandrelo/-o $(id -u) -g $(id -g)}
eval "set -- $pre"
"$@" || fail "ExecStartPre failed on a missing directory"
[ "$(stat -c %a "$dest/db")" = 750 ] || fail "ExecStartPre made the directory $(stat -c %a "$dest/db")"
chmod 0700 "$dest/db"
"$@" || fail "ExecStartPre failed on an existing directory"
[ "$(stat -c %a "$dest/db")" = 700 ] || fail "ExecStartPre changed an existing directory's mode"
grep -q '^Documentation=man:zandrelo(8)' "$unit" || fail "the unit has no Documentation= key"
grep -qx 'EnvironmentFile=-/etc/zandrelo/core.env' "$unit" ||
  fail "the unit does not read the core's optional environment file"

# The front ends' template: the installed server with no argument, its role
# and id from the unit, the rest from the instance's own file, which must
# exist.
front=$dest/opt/z/lib/systemd/system/zandrelo-front@.service
[ -f "$front" ] || fail "lib/systemd/system/zandrelo-front@.service is not installed"
grep -qx "ExecStart=$dest/opt/z/bin/zandrelo" "$front" ||
  fail "the front ends' unit does not start the installed server alone: $(grep ExecStart= "$front")"
for line in 'EnvironmentFile=/etc/zandrelo/front-%i.env' 'Environment=ZANDRELO_ROLE=front' \
  'Environment=ZANDRELO_FRONT_ID=%i' 'Documentation=man:zandrelo(8)'; do
  grep -qxF "$line" "$front" || fail "the front ends' unit has no line $line"
done
grep -q '^User=\|^DynamicUser=yes$' "$front" || fail "the front ends' unit runs as root"

# A front end is confined as the server is, less the database directory: the
# settings from CapabilityBoundingSet= on, in the same order.
confinement() {
  sed -n '/^CapabilityBoundingSet=/,/^\[Install\]/p' "$1" | grep -E '^[A-Za-z]+=' | grep -v '^ReadWritePaths='
}
[ -n "$(confinement "$unit")" ] || fail "the server's unit has no confinement settings"
diff <(confinement "$unit") <(confinement "$front") >"$dest/confinement.diff" ||
  fail "the front ends' confinement differs from the server's: $(cat "$dest/confinement.diff")"

# Every credential a *_FILE variable names (%d/NAME) is loaded from a file
# and has a default, so that a missing file is no credential rather than a
# unit that fails to start.
for u in "$unit" "$front"; do
  for cred in $(sed -n 's/^Environment=ZANDRELO_[A-Z_]*_FILE=%d\/\(.*\)$/\1/p' "$u"); do
    grep -q "^LoadCredential=$cred:/" "$u" || fail "$(basename "$u") names the credential $cred but loads none"
    grep -q "^SetCredential=$cred:" "$u" || fail "$(basename "$u") has no default for the credential $cred"
  done
done

# Every manual page a unit's Documentation= names is one installed here.
for u in "$unit" "$front"; do
  for ref in $(sed -n 's/^Documentation=//p' "$u"); do
    [[ "$ref" =~ ^man:([a-z_-]+)\(([0-9])\)$ ]] || fail "$(basename "$u") documents $ref, not a manual page"
    [ -f "$dest/opt/z/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz" ] ||
      fail "$(basename "$u") names the manual page $ref, which is not installed"
  done
done

if command -v systemd-analyze >/dev/null; then
  # systemd's own reading of both units, and the front ends' exposure no
  # worse than the server's. Its look for the Documentation= pages runs man,
  # which a minimal machine lacks: the pages they name are checked above.
  (cd "$dest/opt/z/lib/systemd/system" &&
    systemd-analyze verify --man=no ./zandrelo.service ./zandrelo-front@a.service) \
    >"$dest/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$dest/verify.out")"
  exposure() {
    (cd "$(dirname "$1")" && systemd-analyze security --offline=yes --no-pager "./$2" 2>&1) |
      sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
  }
  server_score=$(exposure "$unit" zandrelo.service)
  front_score=$(exposure "$front" zandrelo-front@a.service)
  [ -n "$server_score" ] && [ -n "$front_score" ] || fail "systemd-analyze security gave no score"
  awk -v f="$front_score" -v s="$server_score" 'BEGIN { exit !(f <= s) }' ||
    fail "the front ends' unit is exposed $front_score, the server's $server_score"
else
  echo "note: no systemd-analyze here; the units were not verified"
fi

# The environment systemd gives an instance of a unit: its Environment=
# lines (%i the instance, %d the credentials directory), then the lines of
# an environment file, which take precedence; the credentials directory
# holds each SetCredential= default, as when no credential file exists.
unit_environment() {
  local u=$1 instance=$2 creds=$3 env_file=$4 name value
  mkdir -p "$creds"
  while IFS= read -r line; do
    name=${line%%:*}
    value=${line#*:}
    printf '%b' "$value" >"$creds/$name"
  done < <(sed -n 's/^SetCredential=//p' "$u")
  sed -n 's/^Environment=//p' "$u" | sed -e "s/%i/$instance/g" -e "s#%d#$creds#g"
  grep -E '^[A-Z_]+=' "$env_file"
}

# A front end started as its unit starts it, against a broker without
# authentication and no credential file: it must take the empty defaults as
# no credential, connect and listen, and stop in order on SIGTERM.
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
if [ -x "$nats" ]; then
  pids=()
  trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$dest"' EXIT
  "$nats" -a 127.0.0.1 -p -1 >"$dest/nats.out" 2>&1 &
  pids+=($!)
  nats_port=
  nats_ready() {
    nats_port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dest/nats.out")
    [ -n "$nats_port" ] && grep -q 'Server is ready' "$dest/nats.out"
  }
  wait_until 10 nats_ready || true
  [ -n "$nats_port" ] || fail "nats-server did not start: $(cat "$dest/nats.out")"
  printf 'ZANDRELO_BROKER_URL=nats://127.0.0.1:%s\nZANDRELO_FRONT_LISTEN=127.0.0.1:0\n' "$nats_port" \
    >"$dest/front-a.env"
  mapfile -t front_env < <(unit_environment "$front" a "$dest/creds-front" "$dest/front-a.env")
  env -i "${front_env[@]}" "$dest/opt/z/bin/zandrelo" >"$dest/front.out" 2>&1 &
  front_pid=$!
  pids+=("$front_pid")
  gone() { ! kill -0 "$1" 2>/dev/null; }
  # Whether the pattern $1 is in the file $2, or the process $3 has ended.
  printed_or_gone() { grep -q -E "$1" "$2" || gone "$3"; }
  wait_until 10 printed_or_gone '^[0-9]+:[0-9]+$' "$dest/front.out" "$front_pid" || true
  grep -q -E "^$front_pid:[0-9]+\$" "$dest/front.out" ||
    fail "a front end started as its unit starts it did not listen: $(cat "$dest/front.out")"
  kill -TERM "$front_pid"
  wait_until 10 gone "$front_pid" || true
  wait "$front_pid" 2>/dev/null || fail "the front end stopped with status $?: $(cat "$dest/front.out")"
  grep -qx 'Front end stopped on SIGTERM' "$dest/front.out" ||
    fail "the front end did not stop in order: $(cat "$dest/front.out")"

  # The core as the server's unit starts it with a core.env, on a store of
  # the test's own, and a front end as before: the front end reaches it.
  zfault=$build/tests/faults/zfault
  if [ -x "$zfault" ]; then
    printf 'ZANDRELO_ROLE=core\nZANDRELO_BROKER_URL=nats://127.0.0.1:%s\n' "$nats_port" >"$dest/core.env"
    mapfile -t core_env < <(unit_environment "$unit" "" "$dest/creds-core" "$dest/core.env")
    # A port found free may be taken by another test before the core binds
    # it: the core then says so and ends, and is started on another.
    for attempt in 1 2 3 4 5; do
      "$zfault" conf "$dest/core.db" port="$("$zfault" freeport)" >/dev/null
      env -i "${core_env[@]}" ZANDRELO_METRICS_LISTEN= "$dest/opt/z/bin/zandrelo" "$dest/core.db" \
        >"$dest/core.out" 2>&1 &
      core_pid=$!
      wait_until 10 printed_or_gone "^$core_pid:" "$dest/core.out" "$core_pid" || true
      grep -q '^Unable to bind socket' "$dest/core.out" && [ "$attempt" -lt 5 ] || break
      wait "$core_pid" 2>/dev/null || true
    done
    pids+=("$core_pid")
    env -i "${front_env[@]}" "$dest/opt/z/bin/zandrelo" >"$dest/front.out" 2>&1 &
    front_pid=$!
    pids+=("$front_pid")
    wait_until 10 grep -q '^Core reached: accepting connections' "$dest/front.out" || true
    grep -q '^Core reached: accepting connections' "$dest/front.out" ||
      fail "a front end did not reach a core started as the server's unit starts one: $(cat "$dest/core.out" "$dest/front.out")"
    kill -TERM "$front_pid" "$core_pid"
    wait "$front_pid" 2>/dev/null || fail "the front end stopped with status $?"
    wait "$core_pid" 2>/dev/null || fail "the core stopped with status $?: $(cat "$dest/core.out")"
  fi
  kill -TERM "${pids[0]}"
  wait "${pids[0]}" 2>/dev/null || true
  pids=()
else
  echo "note: no nats-server here; no front end was started as its unit starts it"
fi

# The license and the changelog, where Debian looks for them; the copyright
# file names every library the programs link, and the changelog starts with
# the package's version.
doc=$dest/opt/z/share/doc/zandrelo
[ -f "$doc/copyright" ] || fail "share/doc/zandrelo/copyright is not installed"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file does not give the project's license"
for p in zandrelo quaddrick; do
  for lib in $(readelf -d "$dest/opt/z/bin/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # A sanitizer build's runtimes are never in the package.
    case "$lib" in libasan.* | libubsan.* | libtsan.*) continue ;; esac
    grep -qF "$lib" "$doc/copyright" || fail "the copyright file does not name $lib, which $p links"
  done
done
[ -f "$doc/changelog.gz" ] || fail "share/doc/zandrelo/changelog.gz is not installed"
head=$(gzip -dc "$doc/changelog.gz" | sed -n 1p)
# The version the package of this build gets.
version=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "the build gives the package no version"
[ "$head" = "zandrelo ($version) unstable; urgency=medium" ] ||
  fail "the changelog does not start with the package's version ($version): $head"

for s in postinst prerm postrm; do
  sh -n "$src/contrib/deb/$s" || fail "contrib/deb/$s does not parse"
  [ -x "$src/contrib/deb/$s" ] || fail "contrib/deb/$s is not executable"
done
echo "ok: programs, man pages and unit installed under $dest/opt/z"
