#!/usr/bin/env bash
# Builds the fuzz harnesses (clang++, build-fuzz/) if needed and runs them
# from their committed corpora.
#   fuzz/run.sh [SECONDS] [HARNESS...]    each harness for SECONDS (default
#                                         30), two at a time
#   fuzz/run.sh --replay [HARNESS...]     each committed input once, as many
#                                         harnesses at a time as there are cores
#   fuzz/run.sh --budget WALL [HARNESS...]
#                                         a replay, then fuzzing in rounds of
#                                         one harness a core, each harness
#                                         for its share of WALL seconds: more
#                                         cores, longer runs, the same wall time
# A harness that finds a fault leaves its input in build-fuzz/findings/ and
# makes the script fail.  ICV_FUZZ_TRACE=1 build-fuzz/fuzz/HARNESS FILE
# replays an input call by call.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=time
seconds=30
case "${1:-}" in
  --replay) mode=replay; shift ;;
  --budget) mode=budget; seconds=$2; shift 2 ;;
  '') ;;
  *) seconds=$1; shift ;;
esac
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  harnesses=(forward_fuzz reverse_fuzz iconvstr_fuzz iconvstr_reverse_fuzz roundtrip_fuzz host_fuzz
             utf8_hz_fuzz hz_utf8_fuzz utf8_ucs4_fuzz ucs4_utf8_fuzz)
  # The bridge's harness exists where the bridge builds: with <gconv.h>.
  [ -e /usr/include/gconv.h ] && harnesses+=(gconv_fuzz)
fi
bash scripts/setup.sh fuzz
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DICV_FUZZ=ON -DICV_BUILD_TESTS=OFF -DICV_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${harnesses[@]}"
mkdir -p "$dir/findings" "$dir/corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

report_finding() {
  echo "fuzz: $1: FINDING"
  grep -E -A4 'invariant broken|ERROR:' "$2" | head -20
}
# Every committed input once.
replay_one() {
  local h=$1 log="$dir/findings/$1.replay.log"
  [ -d "fuzz/corpus/$h" ] || { echo "fuzz: $h: no committed corpus"; return 0; }
  if "$dir/fuzz/$h" -runs=0 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$dir/findings/$h-" \
       "fuzz/corpus/$h" >"$log" 2>&1; then
    echo "fuzz: $h: $(ls "fuzz/corpus/$h" | wc -l) committed inputs replayed"
  else
    report_finding "$h" "$log"
    return 1
  fi
}
run_one() {
  local h=$1 log="$dir/findings/$1.log"
  mkdir -p "$dir/corpus/$h"
  if "$dir/fuzz/$h" -max_total_time="$per_run" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/$h-" "$dir/corpus/$h" "fuzz/corpus/$h" >"$log" 2>&1; then
    echo "fuzz: $h: $(grep -m1 'number_of_executed_units' "$log" | awk '{print $2}') runs in $per_run s, no finding"
  else
    report_finding "$h" "$log"
    return 1
  fi
}
# Runs FUNCTION for each harness, WIDTH of them at a time.
status=0
each() {
  local width=$1 fn=$2 jobs=()
  for h in "${harnesses[@]}"; do
    "$fn" "$h" &
    jobs+=($!)
    if ((${#jobs[@]} == width)); then
      wait "${jobs[0]}" || status=1
      jobs=("${jobs[@]:1}")
    fi
  done
  for j in "${jobs[@]}"; do wait "$j" || status=1; done
}
cores=$(nproc)
count=${#harnesses[@]}
case $mode in
  time)
    per_run=$seconds
    each 2 run_one
    ;;
  replay)
    each "$cores" replay_one
    ;;
  budget)
    each "$cores" replay_one
    if ((status == 0)); then
      width=$((cores < count ? cores : count))
      rounds=$(((count + width - 1) / width))
      per_run=$((seconds / rounds))
      ((per_run > 0)) || per_run=1
      echo "fuzz: $count harnesses, $width at a time, $per_run s each"
      each "$width" run_one
    fi
    ;;
esac
exit $status
