#!/usr/bin/env bash
# One benchmark run that yields every figure the goals name, and the goals
# table: builds what is needed, then, pinned to one CPU,
#   1. icv_bench: ours, the C library, ICU in both input forms, CPython and
#      memcpy on every corpus at two sizes, interleaved repetitions; the
#      one-shot calls with the real transliteration library;
#   2. alloc_count: allocations while every module converts every corpus;
#   3. endtoend.py: icvconv and the gconv bridge against the iconv program on
#      about 200 MB of real text, best of 5 interleaved rounds, peak memory,
#      and the C library's UTF-8 step the bridge and its peer share, alone;
#      --icv_baseline=BUILD's icvconv and bridge in the same rounds;
#   4. report.py: the tables, and the goals met or not.
#
#   bench/run.sh [icv_bench options, e.g. --benchmark_filter=mixed]
#
# BUILD_DIR (default build) picks the build tree, BENCH_CPU the CPU (default:
# the least busy one over two seconds), REPETITIONS (default 5) the
# repetitions and rounds, E2E_MB (default 200) the end-to-end size.  Raw
# results and table.txt stay in $BUILD_DIR/bench/results; the tables are
# also written to BENCH_PAGE (default docs/benchmarks.md, the page the
# documentation keeps; empty: not written).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
reps=${REPETITIONS:-5}
bash scripts/setup.sh bench
# Configured again, so that a tree configured before the benchmark library
# was installed builds the benchmarks now.
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" >/dev/null
if [ ! -x "$build/bench/icv_bench" ]; then
  echo "run.sh: $build/bench/icv_bench was not built (is libbenchmark-dev installed?)" >&2
  exit 2
fi

# Busy share of each CPU over two seconds, as "cpu busy%" lines.
cpu_busy() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 2
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{
    n = NF / 2; t1 = 0; t2 = 0
    for (i = 2; i <= n; i++) t1 += $i
    for (i = n + 2; i <= NF; i++) t2 += $i
    idle = ($(n + 5) + $(n + 6)) - ($5 + $6)
    printf "%s %d\n", substr($1, 4), (t2 - t1) ? 100 * ((t2 - t1) - idle) / (t2 - t1) : 0 }'
}
busy=$(cpu_busy)
cpu=${BENCH_CPU:-$(echo "$busy" | sort -k2,2n | head -1 | cut -d' ' -f1)}
pin=(taskset -c "$cpu")

results="$build/bench/results"
corpora="$build/bench/corpora"
mkdir -p "$results"
{
  echo "machine at the start: load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs;" \
       "busy % per CPU: $(echo "$busy" | awk '{printf "%s:%s ", $1, $2}')"
  echo "pinned to CPU $cpu"
} >"$results/machine.txt"
cat "$results/machine.txt" >&2

echo "run.sh: icv_bench, $reps repetitions (log in $results/icv_bench.log)" >&2
"${pin[@]}" "$build/bench/icv_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --icv_corpus_dir="$corpora" "$@" >"$results/icv_bench.json" 2>"$results/icv_bench.log"
echo "run.sh: allocations during conversion" >&2
status=0
"${pin[@]}" "$build/bench/alloc_count" "$corpora" "$results/alloc.json" >"$results/alloc.txt" || status=$?
if [ "$status" -gt 1 ]; then
  cat "$results/alloc.txt" >&2
  exit 2
fi
echo "run.sh: icvconv and the gconv bridge end to end, best of $reps" >&2
# A baseline given to icv_bench runs end to end too, in the same rounds.
e2e_args=()
for a in "$@"; do
  case $a in --icv_baseline=*) e2e_args=(--baseline "${a#--icv_baseline=}") ;; esac
done
"${pin[@]}" python3 bench/endtoend.py "$build" "$corpora" --mb "${E2E_MB:-200}" --rounds "$reps" \
  --json "$results/endtoend.json" "${e2e_args[@]}" >"$results/endtoend.txt"
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg);" \
     "busy % per CPU: $(cpu_busy | awk '{printf "%s:%s ", $1, $2}')" >>"$results/machine.txt"
page=${BENCH_PAGE-docs/benchmarks.md}
page_args=()
if [ -n "$page" ]; then
  page_args=(--page "$page" --command "REPETITIONS=$reps bash bench/run.sh${*:+ $*}")
fi
python3 bench/report.py "$results/icv_bench.json" --endtoend "$results/endtoend.json" --alloc "$results/alloc.json" \
  --machine "$results/machine.txt" "${page_args[@]}" | tee "$results/table.txt"
if [ -n "$page" ]; then echo "run.sh: wrote $page" >&2; fi
