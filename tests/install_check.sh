#!/usr/bin/env bash
# What `cmake --install` (and so the Debian package) puts on a machine: both
# programs, both manual pages with the sections an operator looks for, and
# the systemd unit pointed at the server under the prefix given at install
# time (its reload and its start-up step run as systemd would), the copyright
# file and the changelog. Also checks that the package's maintainer scripts
# parse.
#
#   install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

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
bash -c 'trap "echo hup >&3; exit 0" HUP; while :; do sleep 0.05; done' 3>"$dest/hup" &
target=$!
sleep 0.2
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
for _ in $(seq 100); do [ -s "$dest/hup" ] && break; sleep 0.05; done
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
