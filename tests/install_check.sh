#!/usr/bin/env bash
# What `cmake --install` (and so the Debian package) puts on a machine: both
# programs, both manual pages with the sections an operator looks for, and
# the systemd unit pointed at the server under the prefix given at install
# time. Also checks that the package's maintainer scripts parse.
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

for s in postinst prerm postrm; do
  sh -n "$src/contrib/deb/$s" || fail "contrib/deb/$s does not parse"
  [ -x "$src/contrib/deb/$s" ] || fail "contrib/deb/$s is not executable"
done
echo "ok: programs, man pages and unit installed under $dest/opt/z"
