#!/usr/bin/env bash
# tools/need-packages against a fake apt-get, dpkg-query and sudo: what it
# installs, what it says on each kind of failure, that a failed refresh of the
# lists does not stop the install, that ZANDRELO_NO_INSTALL only says what is
# missing, and that two runs at once take turns.
#
#   need_packages_check.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

fake=$work/bin
mkdir -p "$fake"
cat >"$fake/dpkg-query" <<'X'
#!/bin/sh
# The last argument is the package; installed when listed in $FAKE/installed.
for p; do :; done
grep -qx "$p" "$FAKE/installed" 2>/dev/null && printf 'install ok installed' && exit 0
exit 1
X
cat >"$fake/apt-get" <<'X'
#!/bin/bash
# Logs each call; FAKE_UPDATE_FAILS makes update fail, FAKE_INSTALL_ERROR makes
# install print that text and fail, FAKE_INSTALL_SECONDS makes it take that long.
echo "start $*" >>"$FAKE/calls"
args=("$@")
case " $* " in
  *" update "*)
    [ -z "${FAKE_UPDATE_FAILS:-}" ] || { echo "E: The repository 'http://broken.invalid' is not signed." >&2; exit 100; }
    ;;
  *" install "*)
    [ -z "${FAKE_INSTALL_ERROR:-}" ] || { echo "$FAKE_INSTALL_ERROR" >&2; exit 100; }
    sleep "${FAKE_INSTALL_SECONDS:-0}"
    seen=0
    for a in "${args[@]}"; do
      [ "$seen" = 1 ] && [ "${a#-}" = "$a" ] && echo "$a" >>"$FAKE/installed"
      [ "$a" = install ] && seen=1
    done
    ;;
esac
echo "end $*" >>"$FAKE/calls"
X
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
chmod +x "$fake"/*

# run NAME [VAR=value...]: runs need-packages for pkg-a and pkg-b in a state
# of its own; its output goes to $work/NAME.out, its status to $status.
run() {
  local name=$1
  shift
  export FAKE=$work/$name
  mkdir -p "$FAKE/home"
  status=0
  env PATH="$fake:$PATH" HOME="$FAKE/home" "$@" "$src/tools/need-packages" pkg-a pkg-b \
    >"$work/$name.out" 2>&1 || status=$?
}
calls() { grep -c "^start .*$1" "$FAKE/calls" 2>/dev/null || true; }

# Everything there: apt is not asked.
mkdir -p "$work/present"
printf 'pkg-a\npkg-b\n' >"$work/present/installed"
run present
[ "$status" = 0 ] && [ ! -e "$FAKE/calls" ] || fail "installed packages were installed again"

# A first install refreshes the lists; a second within the hour does not.
run first
[ "$status" = 0 ] || fail "a plain install failed: $(cat "$work/first.out")"
[ "$(calls update)" = 1 ] && [ "$(calls 'install --no-install-recommends pkg-a pkg-b')" = 1 ] ||
  fail "a first install did not update then install: $(cat "$FAKE/calls")"
grep -q 'DPkg::Lock::Timeout=300' "$FAKE/calls" || fail "apt is not told to wait for the lock"
: >"$FAKE/installed"
run first
[ "$(calls update)" = 1 ] || fail "the lists were refreshed again within the hour"

# A refresh that fails does not stop an install the lists at hand can serve.
run broken FAKE_UPDATE_FAILS=1
[ "$status" = 0 ] || fail "a failed update stopped the install: $(cat "$work/broken.out")"
grep -q 'installing from the package lists at hand' "$work/broken.out" ||
  fail "a failed update is not said: $(cat "$work/broken.out")"

# Each failure with its own hint, and only that one.
hints=(
  "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 7 (unattended-upgr)|lock was still held"
  "E: Unable to locate package pkg-b|apt does not know some of these packages|on Ubuntu"
  "E: Failed to fetch http://deb.debian.org/debian/pool/x.deb  Temporary failure resolving|a download failed"
  "E: dpkg was interrupted, you must manually run 'dpkg --configure -a'|dpkg --configure -a"
)
if grep -qs '^ID=ubuntu' /etc/os-release; then
  hints[1]="E: Unable to locate package pkg-b|in universe|apt does not know"
fi
i=0
for h in "${hints[@]}"; do
  IFS='|' read -r error hint other <<<"$h"
  run "fail$i" FAKE_INSTALL_ERROR="$error"
  out=$(cat "$work/fail$i.out")
  [ "$status" = 1 ] || fail "a failed install succeeded ($error)"
  grep -qF "$hint" <<<"$out" || fail "no hint '$hint' after '$error': $out"
  [ "$(grep -c '^need-packages: ' <<<"$out")" = 1 ] || fail "more than one hint after '$error': $out"
  [ -z "$other" ] || ! grep -qF "$other" <<<"$out" || fail "the hint '$other' after '$error'"
  i=$((i + 1))
done

# Installs turned off: it says what is missing, succeeds, and asks apt nothing.
run off ZANDRELO_NO_INSTALL=1
[ "$status" = 0 ] || fail "ZANDRELO_NO_INSTALL=1 failed"
grep -q 'pkg-a pkg-b' "$work/off.out" || fail "ZANDRELO_NO_INSTALL=1 does not say what is missing"
[ ! -e "$FAKE/calls" ] || fail "ZANDRELO_NO_INSTALL=1 still ran apt-get"

# Two runs at once (make -j): one installs, the other waits and then finds
# nothing left to install.
export FAKE=$work/twice
mkdir -p "$FAKE/home"
for n in 1 2; do
  env PATH="$fake:$PATH" HOME="$FAKE/home" FAKE_INSTALL_SECONDS=1 \
    "$src/tools/need-packages" pkg-a pkg-b >"$work/twice$n.out" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a run of two at once failed: $(cat "$work"/twice*.out)"; done
pids=()
[ "$(calls install)" = 1 ] || fail "two runs at once installed $(calls install) times: $(cat "$FAKE/calls")"
awk '/^start/ { if (open) bad = 1; open = 1 } /^end/ { open = 0 } END { exit bad }' "$FAKE/calls" ||
  fail "two runs at once ran apt-get at the same time: $(cat "$FAKE/calls")"
echo "ok: need-packages installs, waits, takes turns and gives one hint per failure"
