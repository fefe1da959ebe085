#!/usr/bin/env bash
# Checks every LogQL expression that `dashlift convert --mapping` and
# `dashlift convert-alerts --mapping` write for the corpus dashboards and log
# monitors with Grafana's own LogQL grammar (@grafana/lezer-logql in
# tests/npm), the way check-promql.sh uses promtool.
#
#   scripts/check-logql.sh [path/to/dashlift]
#
# The corpus is converted with scripts/logs-mapping.yaml, the default logs
# section; every Loki target and alert expression that is not a TODO must
# parse. Prints the share of log-query targets and of log monitors
# translated, and the remaining TODOs by reason.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/dashlift}
corpus=${DASHLIFT_CORPUS_DIR:-$root/../shared/corpus}/dashboards
monitors=${DASHLIFT_CORPUS_DIR:-$root/../shared/corpus}/monitors
checker=$root/tests/npm/check-logql.mjs

if [ ! -d "$corpus" ]; then
  echo "check-logql: no corpus at $corpus, skipping"
  exit 0
fi
for tool in node jq; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-logql: $tool is required (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if [ ! -d "$root/tests/npm/node_modules/@grafana/lezer-logql" ]; then
  echo "check-logql: run npm ci --prefix tests/npm (scripts/install-deps.sh does)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/in"
mapping="$root/scripts/logs-mapping.yaml"

# Exports that the reader rejects are set aside, one run per file otherwise
# would stop at the first.
inputs=()
for f in "$corpus"/*.json; do
  ln -s "$f" "$tmp/in/${f##*/}"
  inputs+=("$tmp/in/${f##*/}")
done
while [ ${#inputs[@]} -gt 0 ] &&
      ! "$bin" convert --mapping "$mapping" "${inputs[@]}" >/dev/null 2>"$tmp/err"; do
  bad=$(sed -n 's/^Error: \(.*\): parsing Datadog JSON: .*$/\1/p' "$tmp/err" | head -n 1)
  if [ -z "$bad" ]; then
    echo "check-logql: converting the corpus failed:" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  rest=()
  for f in "${inputs[@]}"; do [ "$f" = "$bad" ] || rest+=("$f"); done
  inputs=("${rest[@]}")
done

shopt -s nullglob
outputs=("$tmp/in"/*_grafana.json)
shopt -u nullglob
: >"$tmp/targets.jsonl"
[ ${#outputs[@]} -eq 0 ] || jq -c '
  (input_filename | sub("^.*/"; "")) as $file
  | (.panels // [])[] | . as $p | (.targets // [])[]
  | select((.datasource.type? // "") == "loki")
  | select((.expr // "") | test("kubernetes-events") | not)
  | {file: $file, panel: $p.id, expr: .expr}' "${outputs[@]}" >"$tmp/targets.jsonl"

total=$(wc -l <"$tmp/targets.jsonl")
jq -c 'select(.expr | startswith("#") | not)' "$tmp/targets.jsonl" >"$tmp/exprs.jsonl"
translated=$(wc -l <"$tmp/exprs.jsonl")
echo "check-logql: $translated of $total log-query targets translated to LogQL"
jq -r 'select(.expr | startswith("#")) | .expr
       | sub("^# TODO: (formula \"[^\"]*\" \u2014 )?"; "")
       | sub("^log search \"(\\\\.|[^\"\\\\])*\": "; "log search: ")' "$tmp/targets.jsonl" |
  sort | uniq -c | sort -rn | sed 's/^/  TODO /'

# Log monitors: every rule on Loki is LogQL; any other rule of a log monitor
# is a placeholder whose todo annotation says why.
if [ -d "$monitors" ]; then
  mkdir "$tmp/mon"
  # One python3 for all of them, not a jq per file: a file that is not one
  # JSON document is no log monitor.
  while IFS= read -r f; do
    ln -s "$f" "$tmp/mon/${f##*/}"
  done < <(python3 - "$monitors"/*.json <<'PY'
import json, sys
for path in sys.argv[1:]:
    try:
        with open(path, encoding="utf-8") as fh:
            doc = json.load(fh)
    except (OSError, ValueError):
        continue
    d = doc.get("definition") if isinstance(doc, dict) else None
    if d is None or d is False:
        d = doc
    t = d.get("type") if isinstance(d, dict) else None
    if t == "log alert":
        print(path)
PY
)
  shopt -s nullglob
  log_monitors=("$tmp/mon"/*.json)
  shopt -u nullglob
  : >"$tmp/alerts.jsonl"
  if [ ${#log_monitors[@]} -gt 0 ]; then
    # --keep-going: an export the reader rejects is reported, the rest written.
    "$bin" convert-alerts --keep-going --mapping "$mapping" "${log_monitors[@]}" \
      >/dev/null 2>"$tmp/mon.err" || true
    shopt -s nullglob
    rule_files=("$tmp/mon"/*_grafana.json)
    shopt -u nullglob
    [ ${#rule_files[@]} -eq 0 ] || jq -c '
      (input_filename | sub("^.*/"; "")) as $file
      | .[] | . as $r
      | ([.data[] | select((.model.datasource.type? // "") == "loki") | .model.expr][0]) as $e
      | {file: $file, panel: $r.title,
         expr: ($e // ("# TODO: " + ($r.annotations.todo // "no LogQL rule")))}' \
      "${rule_files[@]}" >"$tmp/alerts.jsonl"
  fi
  rules_total=$(wc -l <"$tmp/alerts.jsonl")
  jq -c 'select(.expr | startswith("#") | not)' "$tmp/alerts.jsonl" >>"$tmp/exprs.jsonl"
  rules_translated=$(jq -c 'select(.expr | startswith("#") | not)' "$tmp/alerts.jsonl" | wc -l)
  echo "check-logql: $rules_translated of ${#log_monitors[@]} log monitors translated to LogQL ($rules_total rules)"
  jq -r 'select(.expr | startswith("#")) | .expr | sub("^# TODO: "; "")' "$tmp/alerts.jsonl" |
    sort | uniq -c | sort -rn | sed 's/^/  TODO /'
  translated=$(wc -l <"$tmp/exprs.jsonl")
fi

set +e
node "$checker" <"$tmp/exprs.jsonl" >"$tmp/refused.jsonl" 2>"$tmp/checker.err"
rc=$?
set -e
refused=$(wc -l <"$tmp/refused.jsonl")
if [ "$rc" -ne 0 ]; then
  if [ "$refused" -eq 0 ]; then
    echo "check-logql: the checker failed:" >&2
    cat "$tmp/checker.err" >&2
    exit 1
  fi
  jq -r '"  REFUSED \(.file) panel \(.panel): \(.error)\n          \(.expr)"' "$tmp/refused.jsonl"
  echo "check-logql: FAILED: $refused of $translated expressions refused by the LogQL grammar" >&2
  exit 1
fi
echo "check-logql: all $translated expressions (dashboard targets and alert rules) parse with Grafana's LogQL grammar"
