#!/usr/bin/env bash
# Converts the bundled examples into the demo folder and prints the summaries.
set -euo pipefail
bin=$1
out=$2
for f in examples/*dashboard*.json; do
  [ -e "$f" ] || continue
  case "$f" in *_grafana.json) continue ;; esac  # earlier outputs, not examples
  name=$(basename "$f" .json)
  "$bin" convert "$f" -o "$out/${name}_grafana.json"
done
for f in examples/*monitor*.json; do
  [ -e "$f" ] || continue
  case "$f" in *_grafana.json) continue ;; esac  # earlier outputs, not examples
  name=$(basename "$f" .json)
  "$bin" convert-alerts "$f" -o "$out/${name}_grafana.json"
done
echo "demo output in $out/"
