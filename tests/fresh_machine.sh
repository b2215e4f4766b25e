#!/usr/bin/env bash
# Tries the README's two commands and the Debian package the way a newcomer
# would, on a machine that has nothing but bash, apt and coreutils: a minimal
# root made by debootstrap (--variant=minbase). Not part of CI: it takes
# minutes, downloads packages, and needs root on the host.
#
#   tests/fresh_machine.sh [--suite bookworm|noble] [--cache DIR] [--repo DIR]
#                          [--skip-test] [--skip-deb] [--keep]
#
#   --suite      the release of the root: bookworm (Debian 12, the default) or
#                noble (Ubuntu 24.04)
#   --cache      where the pristine roots are kept between runs (default
#                /var/cache/zandrelo-fresh-machine); each run works on a copy
#   --repo       the repository to clone (default: the one holding this
#                script); its checked-out commit is what is tried, so commit
#                first
#   --skip-test  leave out the test command (it takes the longest)
#   --skip-deb   leave out the package
#   --keep       keep the working roots afterwards, for a look inside
#
# What it does, timing each step:
#   1. clones the repository into a copy of the pristine root;
#   2. the README's run command, as root, with no standard input: waits for
#      the server's "<pid>:2240" line, then logs a client in from outside the
#      root over loopback, and stops the server with SIGTERM (an orderly stop);
#   3. the README's test command, as root, with no standard input;
#   4. the run command once more: nothing to install, an incremental build;
#   5. the package command, at the commit and at its parent; then, in a
#      second fresh copy of the root, `apt-get install` of the parent's
#      package, the installed server started as its user makes an account,
#      and the commit's package installed over it is an upgrade that keeps
#      the database (the account logs in with its password, and not with
#      another), with the front ends' unit and every library the server
#      links but not the broker; remove keeps the database while purge
#      removes it.
# The server listens on port 2240 of the host's loopback (a root shares the
# host's network), so that port must be free.
#
# The host needs root, git (the clone is made from here, so the root stays
# as bare as debootstrap left it) and debootstrap, which is installed with apt
# when missing. JOBS=N in the environment is handed to the commands inside
# the root.
# Everything started here is ended by its pid, and everything mounted here is
# unmounted, on any exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suite=bookworm
cache=/var/cache/zandrelo-fresh-machine
repo=$(git -C "$here" rev-parse --show-toplevel 2>/dev/null || echo "$here/..")
skip_test=0
skip_deb=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --repo) repo=$2; shift 2 ;;
    --skip-test) skip_test=1; shift ;;
    --skip-deb) skip_deb=1; shift ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh_machine: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$suite" in
  bookworm) mirror=http://deb.debian.org/debian ;;
  noble) mirror=http://archive.ubuntu.com/ubuntu ;;
  *) echo "fresh_machine: --suite is bookworm or noble" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || { echo "fresh_machine: run as root (debootstrap and chroot need it)" >&2; exit 2; }
PORT=2240

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { log "FAIL: $*"; exit 1; }

# --- what is started and mounted here, and its end --------------------------

pids=()
mounts=()
roots=()
cleanup() {
  local p m i
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[$i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || log "could not unmount $m"
  done
  if [ "$keep" = 0 ]; then
    for m in "${roots[@]}"; do
      # Only a root with nothing mounted left under it is removed.
      if ! grep -q " $m/" /proc/self/mounts; then rm -rf --one-file-system "$m"; fi
    done
  else
    for m in "${roots[@]}"; do log "kept $m"; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- roots --------------------------------------------------------------------

# The pristine root, made once per suite and reused by every later run.
pristine=$cache/$suite
if [ ! -d "$pristine" ]; then
  command -v debootstrap >/dev/null || {
    log "installing debootstrap on the host"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap </dev/null >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap </dev/null >/dev/null; }
  }
  mkdir -p "$cache"
  opts=(--variant=minbase)
  script=()
  if [ "$suite" = noble ]; then
    # A Debian host usually lacks Ubuntu's archive key; the root's own apt
    # checks every later download with the key it installs.
    [ -f /usr/share/keyrings/ubuntu-archive-keyring.gpg ] ||
      opts+=(--no-check-gpg)
    # An older debootstrap has no script for this release; gutsy's serves
    # every later Ubuntu release.
    [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=(/usr/share/debootstrap/scripts/gutsy)
  fi
  log "debootstrap ${opts[*]} $suite into $pristine (once; cached for later runs)"
  t0=$SECONDS
  rm -rf "$pristine.tmp"
  debootstrap "${opts[@]}" "$suite" "$pristine.tmp" "$mirror" "${script[@]}" >"$cache/$suite.debootstrap.log" 2>&1 ||
    die "debootstrap failed; see $cache/$suite.debootstrap.log"
  if [ "$suite" = noble ]; then
    # As a stock Ubuntu image has them: universe holds GoogleTest and
    # clang's runtimes.
    printf 'deb %s %s main universe\ndeb %s %s-updates main universe\n' \
      "$mirror" "$suite" "$mirror" "$suite" >"$pristine.tmp/etc/apt/sources.list"
  fi
  mv "$pristine.tmp" "$pristine"
  log "debootstrap took $((SECONDS - t0)) s"
fi

# new_root NAME: sets ROOT to a fresh copy of the pristine root, with what
# commands in it need mounted: /proc (the tests and the sanitizers read it),
# /sys, the host's /dev, and a /dev/shm of its own (the fuzz targets keep
# their stores there; the host's /dev/shm is a mount the bind does not carry).
# (Not called in $(...): the lists of what to undo live in this shell.)
new_root() {
  local r=$cache/$suite.$1.$$
  rm -rf "$r"
  roots+=("$r")
  cp -a "$pristine" "$r"
  cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
  mount -t proc proc "$r/proc" && mounts+=("$r/proc")
  mount -t sysfs sysfs "$r/sys" && mounts+=("$r/sys")
  mount --bind /dev "$r/dev" && mounts+=("$r/dev")
  mount --bind /dev/pts "$r/dev/pts" && mounts+=("$r/dev/pts")
  mount -t tmpfs -o size=1g,mode=1777 tmpfs "$r/dev/shm" && mounts+=("$r/dev/shm")
  ROOT=$r
}

# in_root ROOT COMMAND: runs a bash command line in the root as root, with
# the environment of a fresh login and no standard input.
in_root() {
  local r=$1
  shift
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  [ -z "${JOBS:-}" ] || env+=("JOBS=$JOBS")
  chroot "$r" /usr/bin/env -i "${env[@]}" /bin/bash -c "$*" </dev/null
}

# --- a client from outside the root -------------------------------------------

le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# login NAME PASSWORD: sends a login to 127.0.0.1:$PORT and succeeds when the
# reply is an accepted login (code 1, byte 1). Names are plain ASCII here.
login() {
  local user=$1 pass=$2 fd reply
  local body
  body="$(le32 1)$(le32 ${#user})$user$(le32 ${#pass})$pass$(le32 157)"
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" || return 1
  # shellcheck disable=SC2059 # the frame is a format of \x escapes
  printf "$(le32 $((16 + ${#user} + ${#pass})))$body" >&"$fd"
  reply=$(timeout 10 head -c 9 <&"$fd" | od -An -tx1 | tr -d ' \n') || true
  exec {fd}>&-
  [ "${reply:8:10}" = 0100000001 ]
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

# serve ROOT LOG LIMIT COMMAND [wrong_password]: starts COMMAND in the root,
# waits up to LIMIT seconds for its "<pid>:$PORT" line, logs a client in from
# here (with wrong_password, first checks that the account exists: another
# password is refused) and stops the server by the pid that line names. Sets
# ELAPSED to the seconds until the server listened.
serve() {
  local r=$1 out=$2 limit=$3 wrong=
  [ "${5:-}" != wrong_password ] || wrong=1
  shift 3
  [ -z "$wrong" ] || set -- "$1"
  ! port_taken || die "port $PORT is taken on this host"
  local t0 pid server=
  t0=$(date +%s.%N)
  in_root "$r" "$*" >"$out" 2>&1 &
  pid=$!
  pids+=("$pid")
  while [ -z "$server" ]; do
    server=$(sed -n "s/^\([0-9][0-9]*\):$PORT\$/\1/p" "$out" | head -n 1)
    [ -n "$server" ] && break
    kill -0 "$pid" 2>/dev/null || { tail -n 30 "$out"; die "the command ended before the server listened"; }
    if (($(date +%s) - ${t0%.*} > limit)); then tail -n 30 "$out"; die "no '<pid>:$PORT' line within $limit s"; fi
    sleep 0.2
  done
  ELAPSED=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [ -n "$wrong" ] && login fresh_user not-the-password; then
    kill -TERM "$server"
    die "a login with another password was accepted: the account is gone"
  fi
  login fresh_user secret || { kill -TERM "$server"; die "the server did not accept a login"; }
  sleep 0.3
  grep -q "User logging in : .*fresh_user" "$out" || log "note: the login line is not in the server's output"
  kill -TERM "$server" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$server" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || true
  grep -q '^Server stopped on SIGTERM' "$out" || die "the server did not stop in order on SIGTERM"
}

# timed LABEL ROOT LOG COMMAND: runs COMMAND in the root, logs its time.
timed() {
  local label=$1 r=$2 out=$3
  shift 3
  local t0=$SECONDS
  if ! in_root "$r" "$*" >"$out" 2>&1; then
    tail -n 40 "$out"
    die "$label failed after $((SECONDS - t0)) s; see $out"
  fi
  log "$label: $((SECONDS - t0)) s"
}

# --- the README's commands -----------------------------------------------------

# The first two commands of the README's first code block (indented or
# fenced), without their comments.
readme_commands() {
  awk '
    /^```/ { if (fenced) exit; fenced = 1; next }
    fenced || /^    [^ ]/ { sub(/^ +/, ""); sub(/ +#.*$/, ""); if ($0 != "") print; if (++n == 2) exit; next }
    n > 0 { exit }
  ' "$1"
}
mapfile -t cmds < <(readme_commands "$repo/README.md")
[ ${#cmds[@]} -eq 2 ] || die "README.md's first code block does not start with two commands"
RUN_CMD=${cmds[0]}
TEST_CMD=${cmds[1]}
log "suite $suite; run command: $RUN_CMD; test command: $TEST_CMD"

commit=$(git -C "$repo" rev-parse HEAD)
results=$cache/results.$suite.$$
mkdir -p "$results"
log "logs in $results"

new_root build
root=$ROOT
git clone -q --no-checkout "$repo" "$root/root/zandrelo"
git -C "$root/root/zandrelo" checkout -q --detach "$commit"
log "cloned $commit into $root/root/zandrelo"
src="cd /root/zandrelo &&"

serve "$root" "$results/run1.log" 1800 "$src exec $RUN_CMD"
log "run command, first time (installs and builds the programs): listening after $ELAPSED s; login accepted"

if [ "$skip_test" = 0 ]; then
  timed "test command" "$root" "$results/test.log" "$src $TEST_CMD"
  grep -E 'tests passed|fuzz summary' -A8 "$results/test.log" | grep -E 'tests passed|execs' || true
fi

serve "$root" "$results/run2.log" 120 "$src exec $RUN_CMD"
log "run command, second time: listening after $ELAPSED s; login accepted"
grep -q '^Installing' "$results/run2.log" && die "the second run installed packages again"

[ "$skip_deb" = 0 ] || exit 0

# The package of the parent commit first, for the upgrade below; then the
# commit's own, in the same tree (an incremental build).
git -C "$root/root/zandrelo" checkout -q --detach "$commit~1"
timed "package command at the parent commit" "$root" "$results/deb-parent.log" "$src ./dev deb"
old_deb=$(cd "$root/root/zandrelo" && ls zandrelo_*.deb | head -n 1)
[ -n "$old_deb" ] || die "no zandrelo_*.deb was made at the parent commit"
cp "$root/root/zandrelo/$old_deb" "$results/"
git -C "$root/root/zandrelo" checkout -q --detach "$commit"
timed "package command (./dev deb)" "$root" "$results/deb.log" "$src ./dev deb"
deb=$(cd "$root/root/zandrelo" && ls zandrelo_*.deb | head -n 1)
[ -n "$deb" ] || die "no zandrelo_*.deb was made"
cp "$root/root/zandrelo/$deb" "$results/"
log "made $deb: $(dpkg-deb -f "$results/$deb" Depends)"
old_version=$(dpkg-deb -f "$results/$old_deb" Version)
version=$(dpkg-deb -f "$results/$deb" Version)
dpkg --compare-versions "$version" gt "$old_version" ||
  die "the package of $commit ($version) is not newer than its parent's ($old_version)"
log "versions: $old_version at the parent, $version at the commit"

new_root package
pkg=$ROOT
cp "$results/$deb" "$results/$old_deb" "$pkg/root/"
timed "apt-get install ./$old_deb (fresh root)" "$pkg" "$results/install-parent.log" \
  "cd /root && apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$old_deb"
serve "$pkg" "$results/installed-parent.log" 60 "exec runuser -u zandrelo -- zandrelo"
log "the parent's package: its server made the account fresh_user"
timed "apt-get install ./$deb over it" "$pkg" "$results/install.log" \
  "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$deb"
grep -q "Unpacking zandrelo ($version) over ($old_version)" "$results/install.log" ||
  die "installing $deb was not an upgrade of $old_version"
[ "$(in_root "$pkg" "dpkg-query -W -f='\${Version}' zandrelo")" = "$version" ] ||
  die "zandrelo $version is not the installed version after the upgrade"
in_root "$pkg" 'test -f /var/db/zandrelo/zandrelo.db' || die "the upgrade lost the database"
log "upgraded from $old_version to $version; the database is still there"
in_root "$pkg" 'zandrelo -h | head -n 1 && quaddrick -h | head -n 1' || die "the installed programs do not run"
in_root "$pkg" 'getent passwd zandrelo' || die "no user zandrelo"
owner=$(in_root "$pkg" 'stat -c %U:%G /var/db/zandrelo')
[ "$owner" = zandrelo:zandrelo ] || die "/var/db/zandrelo is owned by $owner"
in_root "$pkg" 'dpkg -L zandrelo' | grep -E 'bin/|man8|systemd' | sed 's/^/  /'
in_root "$pkg" 'test -f /usr/lib/systemd/system/zandrelo-front@.service' ||
  die "the package did not install the front ends' unit"
# Every library the server links came with the package's dependencies (the
# broker client's among them); the broker itself is only suggested.
in_root "$pkg" '! ldd /usr/bin/zandrelo | grep "not found"' || die "the installed server lacks a library"
in_root "$pkg" '! dpkg-query -W -f="\${Status}" nats-server 2>/dev/null | grep -q "install ok installed"' ||
  die "installing the package brought the broker nats-server, which it only suggests"
in_root "$pkg" 'man -w zandrelo >/dev/null 2>&1 || zcat /usr/share/man/man8/zandrelo.8.gz | head -n 3 >/dev/null' ||
  die "the man page is not readable"

serve "$pkg" "$results/installed.log" 60 "exec runuser -u zandrelo -- zandrelo" wrong_password
log "installed server, as user zandrelo on /var/db/zandrelo/zandrelo.db: listening after $ELAPSED s; login accepted"
log "the account made before the upgrade is kept: another password is refused"

timed "apt-get remove zandrelo" "$pkg" "$results/remove.log" "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zandrelo"
in_root "$pkg" 'test -f /var/db/zandrelo/zandrelo.db' || die "remove lost the database"
log "after remove the database is still there"
timed "apt-get purge zandrelo" "$pkg" "$results/purge.log" "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zandrelo"
in_root "$pkg" 'test ! -e /var/db/zandrelo' || die "purge left /var/db/zandrelo"
log "after purge /var/db/zandrelo is gone (the system user stays, as Debian does)"
log "all checks passed"
