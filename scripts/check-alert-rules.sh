#!/usr/bin/env bash
# Converts the bundled example monitors and the monitor corpus with
# `convert-alerts --format prometheus --with-tests` and has promtool check
# every PromQL rule file and run every unit-test file: Prometheus's own rule
# engine then runs each translated query on the raw series of its metrics
# and proves its threshold, comparator, window and "for" (an alert whose raw
# series cannot be built is tested on its recording rule, with the reason in
# a comment line; the reasons are ranked). LogQL rule files are not
# promtool's to check.
#   usage: check-alert-rules.sh DASHLIFT_BIN [CORPUS_DIR] [MAPPING_FILE]
# With a mapping file, every conversion reads it (`--mapping`); "init" stands
# for the file `dashlift mapping init` writes for the corpus.
set -euo pipefail
. "$(dirname "$0")/init-mapping.sh"
bin=$1
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-${DASHLIFT_CORPUS_DIR:-$here/../shared/corpus}}
mapping=${3:-}
mapping_args=()
name=check-alert-rules
CORPUS_ROOT=$corpus

if ! command -v promtool >/dev/null 2>&1; then
  echo "check-alert-rules: promtool not found, skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work" ${init_dir:+"$init_dir"}' EXIT
if [ "$mapping" = init ]; then
  init_dir=$(mktemp -d)
  trap 'rm -rf "$work" "$init_dir"' EXIT
  mapping=$(init_mapping "$bin" "$CORPUS_ROOT" "$init_dir") || exit 1
fi
if [ -n "$mapping" ]; then
  if [ ! -r "$mapping" ]; then
    echo "check-alert-rules: cannot read mapping file $mapping" >&2
    exit 1
  fi
  mapping_args=(--mapping "$mapping")
  if [ -n "${init_dir:-}" ]; then
    name="check-alert-rules (mapping init)"
  else
    name="check-alert-rules (mapping $(basename "$mapping"))"
  fi
fi

n=0
copies=()
for f in "$here"/examples/*monitor*.json "$corpus"/monitors/*.json; do
  [ -e "$f" ] || continue
  n=$((n + 1))
  # A folder per input keeps equal base names apart.
  mkdir -p "$work/$n"
  cp "$f" "$work/$n/"
  copies+=("$work/$n/${f##*/}")
done
# One run converts them all; the first file that fails ends it, named in its error.
if [ "$n" -gt 0 ]; then
  "$bin" convert-alerts "${mapping_args[@]}" --format prometheus --with-tests "${copies[@]}" \
    >/dev/null 2>"$work/stderr" || { echo "$name: converting failed:"; sed "s|$work/[0-9]*/||g" "$work/stderr"; exit 1; }
fi

if [ "$n" -eq 0 ]; then
  echo "check-alert-rules: no monitors found, nothing to check"
  exit 0
fi

rules=("$work"/*/*_prometheus.yaml)
tests=("$work"/*/*_prometheus_test.yaml)
failed=0
if [ -e "${rules[0]}" ] && ! promtool check rules "${rules[@]}" >"$work/check.out" 2>&1; then
  echo "$name: promtool check rules refused:"
  grep -v '^  SUCCESS\|^Checking\|^$' "$work/check.out" | sed "s|$work/[0-9]*/||g"
  failed=1
fi
# promtool tests its files one after the other: a process per core, each
# with every Nth file.
test_rules() {
  local jobs k i pids=() chunk rc=0
  jobs=$(nproc)
  for ((k = 0; k < jobs && k < ${#tests[@]}; k++)); do
    chunk=()
    for ((i = k; i < ${#tests[@]}; i += jobs)); do chunk+=("${tests[$i]}"); done
    promtool test rules "${chunk[@]}" >"$work/test.$k.out" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || rc=1; done
  cat "$work"/test.*.out >"$work/test.out"
  return $rc
}
if [ -e "${tests[0]}" ] && ! test_rules; then
  echo "$name: promtool test rules failed:"
  grep -v '^  SUCCESS\|^Unit Testing\|^$' "$work/test.out" | sed "s|$work/[0-9]*/||g" | head -50
  failed=1
fi
raw=0
fed=0
if [ -e "${tests[0]}" ]; then
  raw=$(cat "${tests[@]}" | grep -c "^  - name: .*: its query's raw series just beyond the threshold fire\"$" || true)
  fed=$(cat "${tests[@]}" | grep -c "^# .* is tested on its recording rule's output, not on raw series: " || true)
  # The raw-series tests must be there to pass.
  if [ "$raw" -eq 0 ]; then
    echo "$name: no alert was tested on the raw series of its query"
    failed=1
  fi
fi
[ "$failed" -eq 0 ] || exit 1
echo "$name: $n monitor files, ${#rules[@]} rule files checked and ${#tests[@]} unit-test files passed by promtool;" \
  "$raw alerts tested on the raw series of their query, $fed on their recording rule:"
if [ "$fed" -gt 0 ]; then
  cat "${tests[@]}" | sed -n "s/^# .* is tested on its recording rule's output, not on raw series: //p" |
    sort | uniq -c | sort -rn | sed 's/^/  /'
fi
