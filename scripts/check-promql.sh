#!/usr/bin/env bash
# Checks every PromQL expression that `dashlift convert` writes for the
# corpus dashboards with promtool's real parser.
#
#   scripts/check-promql.sh [path/to/dashlift] [MAPPING_FILE]
#
# With a mapping file, every conversion reads it (`--mapping`), e.g. one
# with `unmapped_metrics: underscore` to check the fallback names; "init"
# stands for the file `dashlift mapping init` writes for the corpus.
#
# Every dashboard of ../shared/corpus/dashboards (or $DASHLIFT_CORPUS_DIR/
# dashboards) is converted into a scratch folder; each Prometheus target whose
# expression is not a TODO (does not begin with "#") is taken, Grafana
# variables are replaced the way the audit does ($__interval 1m,
# $__rate_interval 4m, $__range 1h, any other $variable .*), and all of them
# go into one rules file for `promtool check rules`.
#
# Some refusals follow from the translation rules themselves and are listed
# but allowed; any other refusal is a translation fault and fails the check.
set -euo pipefail
. "$(dirname "$0")/init-mapping.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/dashlift}
corpus=${DASHLIFT_CORPUS_DIR:-$root/../shared/corpus}/dashboards
mapping=${2:-}
mapping_args=()
mode=""
CORPUS_ROOT=$(dirname "$corpus")
if [ "$mapping" = init ] && { [ ! -d "$corpus" ] || ! command -v promtool >/dev/null 2>&1 || [ ! -x "$bin" ]; }; then
  mapping=""  # the checks below say why nothing is checked
fi
if [ "$mapping" = init ]; then
  init_dir=$(mktemp -d)
  trap 'rm -rf "$init_dir"' EXIT
  mapping=$(init_mapping "$bin" "$CORPUS_ROOT" "$init_dir") || exit 1
fi
if [ -n "$mapping" ]; then
  if [ ! -r "$mapping" ]; then
    echo "check-promql: cannot read mapping file $mapping" >&2
    exit 1
  fi
  mapping_args=(--mapping "$mapping")
  mode=" (mapping $(basename "$mapping"))"
  [ -z "${init_dir:-}" ] || mode=" (mapping init)"
fi

if [ ! -d "$corpus" ]; then
  echo "check-promql: no corpus at $corpus, skipping"
  exit 0
fi
if ! command -v promtool >/dev/null 2>&1; then
  echo "check-promql: promtool not installed, skipping"
  exit 0
fi
if ! command -v jq >/dev/null 2>&1; then
  echo "check-promql: jq is required (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -x "$bin" ]; then
  echo "check-promql: no dashlift binary at $bin" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp" ${init_dir:+"$init_dir"}' EXIT
mkdir "$tmp/in"

# Links in a scratch folder, so that the outputs (<name>_grafana.json) land
# there. One run converts them all; an export that the reader rejects ends a
# run, so it is set aside and the run repeated without it.
inputs=()
for f in "$corpus"/*.json; do
  ln -s "$f" "$tmp/in/${f##*/}"
  inputs+=("$tmp/in/${f##*/}")
done
rejected=()
while [ ${#inputs[@]} -gt 0 ] && ! "$bin" convert "${mapping_args[@]}" "${inputs[@]}" >/dev/null 2>"$tmp/err"; do
  bad=$(sed -n 's/^Error: \(.*\): parsing Datadog JSON: .*$/\1/p' "$tmp/err" | head -n 1)
  if [ -z "$bad" ]; then
    echo "check-promql: converting the corpus failed:" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  rejected+=("$(basename "$bad")")
  rest=()
  for f in "${inputs[@]}"; do [ "$f" = "$bad" ] || rest+=("$f"); done
  inputs=("${rest[@]}")
done
converted=${#inputs[@]}

# One JSON line per expression: file, panel id, expression as written, and
# the expression with the variables replaced.
shopt -s nullglob
outputs=("$tmp/in"/*_grafana.json)
shopt -u nullglob
: >"$tmp/exprs.jsonl"
[ ${#outputs[@]} -eq 0 ] || jq -c '
  (input_filename | sub("^.*/"; "")) as $file
  | (.panels // [])[] | . as $p | (.targets // [])[]
  | select((.datasource.type? // "") == "prometheus")
  | select((.expr // "") != "" and (.expr | startswith("#") | not))
  | {file: $file, panel: $p.id, expr: .expr,
     checked: (.expr
       | gsub("\\$__rate_interval"; "4m") | gsub("\\$__interval"; "1m")
       | gsub("\\$__range"; "1h") | gsub("\\$\\{[^}]+\\}"; ".*")
       | gsub("\\$[A-Za-z_][A-Za-z0-9_]*"; ".*"))}' "${outputs[@]}" >"$tmp/exprs.jsonl"

jq -s '{groups: [{name: "dashlift", rules:
         [to_entries[] | {record: ("r_" + (.key | tostring)), expr: .value.checked}]}]}' \
  "$tmp/exprs.jsonl" >"$tmp/rules.json"

set +e
promtool check rules --lint=none "$tmp/rules.json" >"$tmp/promtool.out" 2>&1
rc=$?
set -e

# promtool names each refused rule: ... "r_N": <message>
grep -oE '"r_[0-9]+": .*' "$tmp/promtool.out" |
  sed -E 's/^"r_([0-9]+)": (.*)$/\1\t\2/' >"$tmp/refused.tsv" || true
if [ "$rc" -ne 0 ] && [ ! -s "$tmp/refused.tsv" ]; then
  echo "check-promql: promtool failed without naming a rule:" >&2
  cat "$tmp/promtool.out" >&2
  exit 1
fi

# Classify each refusal. The one allowed cause is a TODO text kept inside a
# formula form (count(# TODO: ...)): that target is a TODO, not a
# translation. Any translated expression promtool refuses is a fault: a
# Datadog function copied as a call, a range around an expression, a tag key
# that is no Prometheus label name.
jq -n -r --arg mode "$mode" --slurpfile exprs "$tmp/exprs.jsonl" --rawfile refused "$tmp/refused.tsv" '
  def badlabels:
    [ (scan("\\bby \\(([^)]*)\\)") | .[0] | split(",")[] | gsub("^\\s+|\\s+$"; "")),
      (scan("[{,]\\s*([^=!~{},\"\\s]+)\\s*(?:=~|!~|!=|=)\\s*\"") | .[0]) ]
    | map(select(length > 0 and (test("^[A-Za-z_][A-Za-z0-9_]*$") | not)));
  def cause($e; $msg):
    if ($e.expr | test("# TODO|# missing")) then
      {allowed: true, cause: "TODO text kept inside a formula form"}
    elif ($msg | test("unknown function with name")) then
      {allowed: false, cause: ("written as a call, which PromQL has no name for: " +
        ($msg | capture("unknown function with name \"(?<f>[^\"]*)\"").f))}
    elif ($msg | test("ranges only allowed for vector selectors")) then
      {allowed: false, cause: "range around an expression"}
    elif ($e.checked | badlabels | length > 0) then
      {allowed: false, cause: "Datadog tag key that is not a Prometheus label name"}
    else
      {allowed: false, cause: ($msg | sub("^could not parse expression: [0-9:]+ "; ""))}
    end;
  [ $refused | split("\n")[] | select(length > 0) | split("\t")
    | (.[0] | tonumber) as $i | $exprs[$i] as $e
    | {e: $e, msg: .[1]} + cause($e; .[1]) ] as $rows
  | "check-promql\($mode): \($exprs | length) expressions checked, \($rows | length) refused by promtool",
    ( $rows | group_by(.allowed) | reverse[]
      | (if .[0].allowed then "  allowed (prescribed by the translation rules):"
         else "  UNEXPECTED (translation faults):" end),
        (group_by(.cause) | sort_by(-length)[]
          | "    \(length | tostring | (" " * (4 - length)) + .)  \(.[0].cause)",
            (.[] | "          \(.e.file) panel \(.e.panel): \(.e.expr | gsub("\n"; "\\n"))")) ),
    "ALLOWED=\([$rows[] | select(.allowed)] | length) UNEXPECTED=\([$rows[] | select(.allowed | not)] | length)"
' >"$tmp/report.txt"

grep -v '^ALLOWED=' "$tmp/report.txt"
echo "check-promql$mode: $converted dashboards converted, ${#rejected[@]} rejected by the reader${rejected:+ (${rejected[*]})}"
unexpected=$(sed -n 's/^ALLOWED=[0-9]* UNEXPECTED=\([0-9]*\)$/\1/p' "$tmp/report.txt")
if [ "${unexpected:-1}" -ne 0 ]; then
  echo "check-promql$mode: FAILED: $unexpected unexpected refusals" >&2
  exit 1
fi
