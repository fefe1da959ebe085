#!/usr/bin/env bash
# The big differential run of the PromQL and LogQL checkers: 100,000 (or N)
# generated expressions each, against promtool and Grafana's LogQL grammar
# (@grafana/lezer-logql in tests/npm). `make test` runs the same tests on
# 4,000; every disagreement is printed.
#
#   scripts/check-checkers.sh [N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DASHLIFT_BUILD_DIR:-$root/build/release}
count=${1:-100000}
for t in promql_test logql_test; do
  if [ ! -x "$build/$t" ]; then
    echo "check-checkers: no $build/$t (build the tests first)" >&2
    exit 1
  fi
done
status=0
DASHLIFT_DIFF_COUNT=$count "$build/promql_test" --gtest_filter='PromqlDifferential.*' >"$build/promql_diff.log" 2>&1 || status=1
grep -E '^(DISAGREE|    ours|    promtool)' "$build/promql_diff.log" || true
grep -E 'agreements' "$build/promql_diff.log" | sed 's/^/check-checkers: PromQL: /'
DASHLIFT_DIFF_COUNT=$count "$build/logql_test" --gtest_filter='LogqlDifferential.*' >"$build/logql_diff.log" 2>&1 || status=1
grep -E '^(DISAGREE|    ours|    lezer)' "$build/logql_diff.log" || true
grep -c '^LOKI RULE' "$build/logql_diff.log" | sed 's/^/check-checkers: LogQL: refused by a Loki rule the grammar does not check (listed in logql_diff.log): /'
grep -E 'agreements' "$build/logql_diff.log" | sed 's/^/check-checkers: LogQL: /'
if [ "$status" -ne 0 ]; then
  echo "check-checkers: FAILED (see $build/promql_diff.log, $build/logql_diff.log)" >&2
fi
exit "$status"
