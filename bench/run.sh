#!/usr/bin/env bash
# Builds what the benchmarks need (if anything changed), runs icv_bench with
# five repetitions and the CPython companion, and prints one table.
#
#   bench/run.sh [icv_bench options, e.g. --benchmark_filter=fwd/chinese]
#
# BUILD_DIR (default build) picks the build tree; the raw results stay in
# $BUILD_DIR/bench/results.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target icv_bench >/dev/null
if [ ! -x "$build/bench/icv_bench" ]; then
  echo "run.sh: $build/bench/icv_bench was not built (is libbenchmark-dev installed?)" >&2
  exit 2
fi

results="$build/bench/results"
mkdir -p "$results"
echo "run.sh: icv_bench, 5 repetitions (a few minutes; log in $results/icv_bench.log)" >&2
"$build/bench/icv_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_format=json \
  --icv_corpus_dir="$build/bench/corpora" "$@" >"$results/icv_bench.json" 2>"$results/icv_bench.log"
echo "run.sh: CPython 'hz' codec, best of 5" >&2
python3 bench/python_hz.py --corpus-dir "$build/bench/corpora" --repeat 5 \
  --json "$results/python_hz.json" >"$results/python_hz.txt"
python3 bench/report.py "$results/icv_bench.json" "$results/python_hz.json" | tee "$results/table.txt"
