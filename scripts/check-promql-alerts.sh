#!/usr/bin/env bash
# Checks that every PromQL expression convert-alerts writes for the bundled
# examples and the monitor corpus parses: all of them go into one rules file
# checked by promtool at once. Placeholder rules (vector(0)) and Loki rules
# are skipped.
#   usage: check-promql-alerts.sh DASHLIFT_BIN [CORPUS_DIR] [MAPPING_FILE]
# With a mapping file, every conversion reads it (`--mapping`); "init" stands
# for the file `dashlift mapping init` writes for the corpus.
set -euo pipefail
. "$(dirname "$0")/init-mapping.sh"
bin=$1
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-${DASHLIFT_CORPUS_DIR:-$here/../shared/corpus}}
mapping=${3:-}
mapping_args=()
name=check-promql-alerts
CORPUS_ROOT=$corpus
if [ "$mapping" = init ]; then
  init_dir=$(mktemp -d)
  trap 'rm -rf "$init_dir"' EXIT
  mapping=$(init_mapping "$bin" "$CORPUS_ROOT" "$init_dir") || exit 1
fi
if [ -n "$mapping" ]; then
  if [ ! -r "$mapping" ]; then
    echo "$name: cannot read mapping file $mapping" >&2
    exit 1
  fi
  mapping_args=(--mapping "$mapping")
  name="$name (mapping $(basename "$mapping"))"
  [ -z "${init_dir:-}" ] || name="check-promql-alerts (mapping init)"
fi

if ! command -v promtool >/dev/null 2>&1; then
  echo "check-promql-alerts: promtool not found, skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work" ${init_dir:+"$init_dir"}' EXIT

# Links in a folder per input (equal base names stay apart), all converted
# by one run: each output lands beside its link as <name>_grafana.json.
inputs=()
links=()
for f in "$here"/examples/*monitor*.json "$corpus"/monitors/*.json; do
  [ -e "$f" ] || continue
  inputs+=("$f")
  mkdir "$work/${#inputs[@]}"
  links+=("$work/${#inputs[@]}/${f##*/}")
  ln -s "$f" "${links[-1]}"
done
if [ ${#inputs[@]} -gt 0 ]; then
  "$bin" convert-alerts "${mapping_args[@]}" -j "$(nproc)" "${links[@]}" >/dev/null
fi

rules="$work/rules.json"
index="$work/index.tsv"   # rule number, source file, expression
: >"$index"
n=0
{
  echo '{"groups": [{"name": "dashlift_alerts", "rules": ['
  for i in "${!inputs[@]}"; do
    f=${inputs[$i]}
    out=${links[$i]%.json}_grafana.json
    # The model's keys are sorted, so a block's datasource type comes just
    # before its expression. A JSON string is also a YAML string, so the
    # expression is copied as written.
    while IFS= read -r expr; do
      # Grafana's interval variables are not PromQL durations.
      expr=$(printf '%s' "$expr" | sed -e 's/\$__rate_interval/5m/g' -e 's/\$__interval/1m/g' \
                                       -e 's/\$__range/1h/g')
      n=$((n + 1))
      [ "$n" -gt 1 ] && echo ','
      printf '{"record": "r_%d", "expr": %s}' "$n" "$expr"
      printf '%d\t%s\t%s\n' "$n" "${f#"$here"/}" "$expr" >>"$index"
    done < <(awk '
      /^ *"type": "(prometheus|loki)",?$/ { t = ($0 ~ /prometheus/) ? "prom" : "loki" }
      /^ *"expr": / {
        v = $0; sub(/^ *"expr": /, "", v); sub(/,$/, "", v)
        if (t == "prom" && v != "\"vector(0)\"") print v
        t = ""
      }' "$out")
  done
  echo ']}]}'
} >"$rules"

if [ "$n" -eq 0 ]; then
  echo "check-promql-alerts: no monitors found, nothing to check"
  exit 0
fi

if promtool check rules --lint=none "$rules" >"$work/promtool.out" 2>&1; then
  echo "$name: $n alert expressions from ${#inputs[@]} monitor files, all valid"
  exit 0
fi

# promtool names each refused rule by its record name, r_<number>.
grep -oE '"r_[0-9]+"' "$work/promtool.out" | tr -d '"' | cut -d_ -f2 | sort -un >"$work/refused"
echo "$name: $n alert expressions, $(wc -l <"$work/refused") refused by promtool:"
while IFS= read -r k; do
  awk -F'\t' -v k="$k" '$1 == k { printf "  %s: %s\n", $2, $3 }' "$index"
  grep -F "\"r_$k\"" "$work/promtool.out" | sed -e 's/^.*could not parse expression: /    /'
done <"$work/refused"
exit 1
