#!/usr/bin/env bash
# The Grafana dashboard of contrib/: it is valid JSON of a dashboard whose
# panels each query something, it has the panels docs/metrics.md promises,
# and every metric its queries name is one the server exports (the family
# names of src/metrics_endpoint.cpp; the end-to-end test checks that a
# scrape holds every one of those).
#
#   tests/dashboard_check.sh SOURCE_DIR
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
dash=$src/contrib/grafana-dashboard.json
fail() { echo "FAIL: $*" >&2; exit 1; }

jq empty "$dash" 2>/dev/null || fail "$dash is not valid JSON"
jq -e '(.title | type == "string") and (.uid | type == "string") and (.panels | length > 0)' \
  "$dash" >/dev/null || fail "no title, uid or panels"
jq -e 'all(.panels[]; (.title | length > 0) and .type and .gridPos and (.targets | length > 0)
           and all(.targets[]; (.expr | length > 0) and .refId))' "$dash" >/dev/null ||
  fail "a panel without a title, a position or a query"

for title in "Users online" "Logins by result" "Deliveries" "Slow consumers and held connections" \
  "Store commits" "Store commit duration" "Loop pass p99"; do
  jq -e --arg t "$title" 'any(.panels[]; .title == $t)' "$dash" >/dev/null ||
    fail "no panel \"$title\""
done

exported=$(grep -o '"\(zandrelo\|process\)_[a-z_]*"' "$src/src/metrics_endpoint.cpp" | tr -d '"' |
  sort -u)
[ -n "$exported" ] || fail "no metric names found in src/metrics_endpoint.cpp"
queried=$(jq -r '.panels[].targets[].expr, (.templating.list[].definition // empty)' "$dash" |
  grep -o '\(zandrelo\|process\)_[a-z_]*' | sort -u)
missing=0
for name in $queried; do
  base=$name
  # A histogram's series carry a suffix its family's name does not.
  for sfx in _bucket _sum _count; do
    if [[ $name == *$sfx ]] && grep -qx "${name%"$sfx"}" <<<"$exported"; then base=${name%"$sfx"}; fi
  done
  grep -qx "$base" <<<"$exported" || { echo "FAIL: the dashboard queries $name, which is not exported" >&2; missing=1; }
done
[ $missing -eq 0 ] || exit 1
echo "ok: $(jq '.panels | length' "$dash") panels, $(wc -w <<<"$queried") metrics, all exported"
