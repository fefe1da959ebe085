#!/usr/bin/env bash
# The fleet figures in one run: the corpus dashboards converted by one job
# beside the inputs and to /dev/null against `jq .` on the same files, -j 2
# against -j 1 (and what two processes give on this host), and peak memory and time of a generated 10,000- and
# 50,000-widget dashboard. Big inputs go to a temporary folder. Removing the
# previous run's outputs is not part of a run's time.
#
# With --scale, instead: a fleet of FILES dashboards (default 5,000: the
# corpus copied over and over under other names) converted with -j 1, 2, 4
# and 8 in turn for ROUNDS rounds (default 5), the median time and speed-up
# over -j 1 of each, the cores and the load of the host, and a check that
# every -j gives byte for byte the same outputs and summary lines.
# Usage (from the project root): bench/fleet.sh [--scale [--files N] [--rounds N]] [BINARY]
#   (default build/release/dashlift)
set -euo pipefail
scale=0 scale_files=5000 scale_rounds=5
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --scale) scale=1 ;;
    --files) scale_files=$2; shift ;;
    --rounds) scale_rounds=$2; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
  shift
done
bin=$(realpath "${1:-build/release/dashlift}")
corpus=$(cd "$(dirname "$0")/../../shared/corpus/dashboards" 2>/dev/null && pwd) || {
  echo "corpus absent (../shared/corpus)"; exit 1; }
work=$(mktemp -d -t dashlift-fleet.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
cp "$corpus"/*.json "$work/in/"; chmod u+w "$work/in"/*
# An export the converter rejects would end a run without -k; leave it out.
for f in "$work/in"/*.json; do "$bin" convert -o /dev/null "$f" >/dev/null 2>&1 || rm "$f"; done
files=("$work/in"/*.json)

# Wall-clock seconds of one run of a command.
timed() {
  local s=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN{printf "%.6f", e-s}'
}
lower() { awk -v a="$1" -v b="$2" 'BEGIN{print (a=="" || b<a) ? b : a}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{printf "%.2f", v[int((NR+1)/2)]}'; }
# The previous run's outputs go before a run, outside its time.
clean() { rm -f "$work/in"/*_grafana.json; }

if [[ $scale == 1 ]]; then
  # Copies of the corpus under names of their own; titles repeat, so most
  # files also have their UID made distinct, as in a fleet of near-copies.
  mkdir "$work/fleet"
  k=0
  while (( k < scale_files )); do
    for f in "${files[@]}"; do
      (( k < scale_files )) || break
      cp "$f" "$work/fleet/$(printf '%05d' "$k")_$(basename "$f")"
      k=$((k + 1))
    done
  done
  fleet=("$work/fleet"/*.json)
  cores=$(nproc)
  mb=$(du -sm "$work/fleet" | cut -f1)
  jobs=(1 2 4 8)
  declare -A best=() times=() ratios=()
  for round in $(seq "$scale_rounds"); do
    for j in "${jobs[@]}"; do
      rm -f "$work/fleet"/*_grafana.json
      s=$EPOCHREALTIME
      "$bin" convert -j "$j" "${fleet[@]}" >"$work/out.$j" 2>/dev/null || {
        echo "-j $j failed"; exit 1; }
      t=$(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN{printf "%.6f", e-s}')
      times[$j]+="$t "
      best[$j]=$(lower "${best[$j]:-}" "$t")
      [[ $j == 1 ]] && t1=$t
      ratios[$j]+="$(awk -v a="$t1" -v b="$t" 'BEGIN{print a/b}') "
      if [[ $round == 1 ]]; then
        # Every output and the summary lines, in input order.
        sum=$(cat "$work/fleet"/*_grafana.json "$work/out.$j" | sha256sum | cut -c1-16)
        [[ $j == 1 ]] && sum1=$sum
        [[ $sum == "$sum1" ]] || { echo "-j $j: outputs differ from -j 1"; exit 1; }
      fi
    done
  done
  echo "fleet: ${#fleet[@]} dashboards ($mb MB), $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$scale_rounds rounds; outputs byte-identical for -j ${jobs[*]}"
  for j in "${jobs[@]}"; do
    # shellcheck disable=SC2086
    line="-j $j: median $(median ${times[$j]})s, best ${best[$j]}s, $(median ${ratios[$j]})x -j 1"
    (( j > cores )) && line+="   (cut to $cores cores)"
    [[ $j == 2 ]] && line+="   (target >= 1.7)"
    echo "$line"
  done
  exit 0
fi

# What two cores of this host give, with nothing shared: the two halves of
# the corpus taken at once by two processes (of dashlift, and of jq),
# against one process taking all. On a host whose cores are shared with
# other guests this falls well short of 2, and -j 2 with it.
half=$(( ${#files[@]} / 2 ))
halves() {
  "$@" "${files[@]:0:half}" >/dev/null 2>&1 &
  "$@" "${files[@]:half}" >/dev/null 2>&1
  wait
}

# The runs compared take turns, round after round. The speed of a shared
# host drifts from one second to the next, so each ratio is taken within a
# round and the median of the rounds is shown, beside the best times.
rounds=9
jq_t="" beside_t="" null_t="" j1_t="" j2_t=""
r_beside=() r_null=() r_j=() r_two=() r_jq2=()
for _ in $(seq "$rounds"); do
  a=$(timed jq . "${files[@]}")
  clean; b=$(timed "$bin" convert "${files[@]}")
  c=$(timed "$bin" convert -o /dev/null "${files[@]}")
  clean; d=$(timed "$bin" convert -j 1 "${files[@]}")
  clean; e=$(timed "$bin" convert -j 2 "${files[@]}")
  clean; f=$(timed halves "$bin" convert -j 1)
  g=$(timed halves jq .)
  jq_t=$(lower "$jq_t" "$a"); beside_t=$(lower "$beside_t" "$b"); null_t=$(lower "$null_t" "$c")
  j1_t=$(lower "$j1_t" "$d"); j2_t=$(lower "$j2_t" "$e")
  r_beside+=("$(awk -v x="$b" -v y="$a" 'BEGIN{print x/y}')")
  r_null+=("$(awk -v x="$c" -v y="$a" 'BEGIN{print x/y}')")
  r_j+=("$(awk -v x="$d" -v y="$e" 'BEGIN{print x/y}')")
  r_two+=("$(awk -v x="$d" -v y="$f" 'BEGIN{print x/y}')")
  r_jq2+=("$(awk -v x="$a" -v y="$g" 'BEGIN{print x/y}')")
done
clean
echo "corpus: ${#files[@]} dashboards, $rounds rounds; best times: jq . ${jq_t}s," \
  "beside ${beside_t}s, /dev/null ${null_t}s, -j 1 ${j1_t}s, -j 2 ${j2_t}s"
echo "one job, beside inputs:  $(median "${r_beside[@]}")x jq   (target <= 0.5)"
echo "one job, to /dev/null:   $(median "${r_null[@]}")x jq   (target <= 0.4)"
echo "-j 2 vs -j 1:            $(median "${r_j[@]}")x faster   (target >= 1.7)"
echo "  what two cores give here: two processes on the halves vs one on all:" \
  "dashlift $(median "${r_two[@]}")x, jq . $(median "${r_jq2[@]}")x"

gen=$(dirname "$0")/gen_dashboard.py
python3 "$gen" "$corpus" 10000 "$work/w10k.json"
python3 "$gen" "$corpus" 50000 "$work/w50k.json"
peak() { /usr/bin/time -f "%M" "$bin" convert -o /dev/null "$1" 2>&1 >/dev/null | tail -1; }
size50=$(stat -c %s "$work/w50k.json")
mem50=$(peak "$work/w50k.json")
t10="" t50="" r_w=()
for _ in 1 2 3 4 5; do
  a=$(timed "$bin" convert -o /dev/null "$work/w10k.json")
  b=$(timed "$bin" convert -o /dev/null "$work/w50k.json")
  t10=$(lower "$t10" "$a"); t50=$(lower "$t50" "$b")
  r_w+=("$(awk -v x="$b" -v y="$a" 'BEGIN{print x/y}')")
done
limit=$(( 4 * size50 / 1024 + 20 * 1024 ))
echo "50,000 widgets: input $((size50 / 1048576)) MB, peak $((mem50 / 1024)) MB (target <= $((limit / 1024)) MB = 4x + 20 MB)"
echo "time 50,000 vs 10,000 widgets: best ${t50}s vs ${t10}s; $(median "${r_w[@]}")x   (target <= 5.5)"
