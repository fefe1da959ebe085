#!/usr/bin/env bash
# Converts the bundled examples into the demo folder and prints the summaries.
set -euo pipefail
bin=$1
out=$2
for f in examples/*dashboard*.json; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .json)
  "$bin" convert "$f" -o "$out/${name}_grafana.json"
done
echo "demo output in $out/"
