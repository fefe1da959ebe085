#!/usr/bin/env bash
# The stack end-to-end test of make test: installs and starts the stack
# (scripts/stack/), loads it, runs the StackE2E test against it and stops it,
# also when something fails. Skips with a message when the corpus is absent.
#
#   scripts/stack/e2e.sh BUILD_DIR [CMD ...]
# With CMD (make test runs ctest and the check scripts so), the stack starts,
# loads and gathers its samples in the background while CMD runs, and its
# log is shown after; the stack test follows when both succeed. CMD fails
# the run with its own exit status.
# DASHLIFT_STACK_MIN_DATA=90 also asserts the share of dashboard targets
# with data; DASHLIFT_STACK_REPORT=FILE keeps the table.
set -euo pipefail

build=$(cd "${1:?usage: e2e.sh BUILD_DIR [CMD ...]}" && pwd)
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/scripts/stack
if [ ! -d "$root/../shared/corpus" ]; then
  echo "stack e2e: skipped: no corpus at ../shared/corpus"
  [ $# -eq 0 ] || exec "$@"
  exit 0
fi
test_bin=$build/stack_test
[ -x "$test_bin" ] || { echo "stack e2e: $test_bin is not built" >&2; exit 1; }

t0=$SECONDS
bash "$here/install.sh"
dir=$(mktemp -d /tmp/dashlift-stack.XXXXXX)
warm_pid=""
cmd_pid=""
cleanup() {
  # CMD and the warm-up first (each a process group of its own), so that
  # nothing starts after stop.sh has run.
  local p
  for p in $cmd_pid $warm_pid; do
    kill -TERM -- "-$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  bash "$here/stop.sh" "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_until SECONDS WHY QUERY: polls Prometheus until QUERY returns a series.
wait_until() {
  local end=$((SECONDS + $1)) why=$2 query=$3
  until curl -sf -G "$PROM_URL/api/v1/query" --data-urlencode "query=$query" |
    jq -e '.data.result | length > 0' >/dev/null; do
    [ $SECONDS -lt $end ] || { echo "stack e2e: $why" >&2; exit 1; }
    sleep 0.5
  done
}
start_stack() {
  bash "$here/start.sh" "$dir" 180
  . "$dir/stack.env"
}
load_stack() {
  bash "$here/load.sh" "$dir" "${DASHLIFT_STACK_LOAD_SECONDS:-10}"
  # One scrape after the load, so what it moved is in Prometheus.
  wait_until 30 "the load never showed in Prometheus" 'rabbitmq_queue_messages_ready{queue="dashlift-ready"} > 0'
}
# Two minutes of samples of every target: a diff() panel reads its series an
# interval (60 s) before each step of audit's one-minute steps.
samples() {
  wait_until 180 "no two minutes of samples after 180 s" 'min(count_over_time(up[3m])) >= 24'
}

if [ $# -eq 0 ]; then
  start_stack
  t_up=$SECONDS
  load_stack
  samples
  echo "stack e2e: start $((t_up - t0))s, load $((SECONDS - t_up))s"
else
  # The stack starts and gathers its samples in the background while CMD
  # runs; its load comes after CMD, on a machine CMD no longer keeps busy, so
  # that every client gets through its work in its time.
  # Job control gives CMD and the warm-up process groups of their own, which
  # cleanup stops as wholes (an interrupt reaches this script only); the
  # warm-up's output waits in a file until CMD is done. Waiting in the
  # background lets a signal end the run at once.
  set -m
  { start_stack; echo "stack e2e: started in $((SECONDS - t0))s"; samples; } </dev/null >"$dir/warm.log" 2>&1 &
  warm_pid=$!
  "$@" </dev/null &
  cmd_pid=$!
  set +m
  rc=0
  wait "$cmd_pid" || rc=$?
  cmd_pid=""
  [ "$rc" -eq 0 ] || exit "$rc"
  wait "$warm_pid" || rc=$?
  warm_pid=""
  cat "$dir/warm.log"
  [ "$rc" -eq 0 ] || { echo "stack e2e: the stack did not come up (exit $rc)" >&2; exit 1; }
  . "$dir/stack.env"
  t_up=$SECONDS
  load_stack
  echo "stack e2e: load $((SECONDS - t_up))s"
fi
t_load=$SECONDS
cd "$build"
no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost DASHLIFT_STACK_ENV="$dir/stack.env" \
  "$test_bin" --gtest_brief=1
t_test=$SECONDS
echo "stack e2e: test $((t_test - t_load))s"
