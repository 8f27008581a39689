#!/usr/bin/env bash
# Instructions executed by the forward and the reverse conversion loop on a
# fixed 1 MiB UCS-4BE input (and its HZ form), counted by callgrind over
# run_forward / run_reverse in bench/loop_driver.cpp only.
#
#   bench/callgrind.sh        BUILD_DIR (default build) picks the build tree
#
# Per-function listings land in $BUILD_DIR/bench/results/callgrind.*.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 2; }
bash scripts/setup.sh bench
# Configured again, so that a tree configured before the benchmark library
# was installed builds the benchmarks now.
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target loop_driver >/dev/null
results="$build/bench/results"
mkdir -p "$results"

for mode in forward reverse; do
  out="$results/callgrind.$mode.out"
  fn=run_${mode}
  report=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$fn" \
             --callgrind-out-file="$out" "$build/bench/loop_driver" "$mode" 2>"$results/callgrind.$mode.log")
  callgrind_annotate "$out" >"$results/callgrind.$mode.txt" 2>/dev/null || true
  ir=$(awk '$1 == "totals:" { t = $2 } $1 == "summary:" { s = $2 } END { print (t != "" ? t : s) }' "$out")
  # report: "<mode>: C characters, B input bytes, O output bytes"
  chars=$(sed -E 's/^[a-z]+: ([0-9]+) characters.*/\1/' <<<"$report")
  in_bytes=$(sed -E 's/.* ([0-9]+) input bytes.*/\1/' <<<"$report")
  awk -v m="$mode" -v ir="$ir" -v c="$chars" -v b="$in_bytes" 'BEGIN {
    printf "%-8s Ir %12d   %6.1f per character   %6.1f per input byte   (%d characters, %d input bytes)\n",
           m, ir, ir / c, ir / b, c, b }'
done
