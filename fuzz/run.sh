#!/usr/bin/env bash
# Builds the fuzz harnesses (clang++, build-fuzz/) if needed and runs each
# for SECONDS (default 30) from its committed seeds, two at a time.
#   fuzz/run.sh [SECONDS] [HARNESS...]
# A harness that finds a fault leaves its input in build-fuzz/findings/ and
# makes the script fail.  ICV_FUZZ_TRACE=1 build-fuzz/fuzz/HARNESS FILE
# replays an input call by call.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  harnesses=(forward_fuzz reverse_fuzz iconvstr_fuzz iconvstr_reverse_fuzz roundtrip_fuzz host_fuzz)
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
status=0
run_one() {
  local h=$1
  mkdir -p "$dir/corpus/$h"
  if "$dir/fuzz/$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/$h-" "$dir/corpus/$h" "fuzz/corpus/$h" \
       >"$dir/findings/$h.log" 2>&1; then
    echo "fuzz: $h: $(grep -m1 'number_of_executed_units' "$dir/findings/$h.log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz: $h: FINDING"
    grep -E -A4 'invariant broken|ERROR:' "$dir/findings/$h.log" | head -20
    return 1
  fi
}
jobs=()
for h in "${harnesses[@]}"; do
  run_one "$h" &
  jobs+=($!)
  if ((${#jobs[@]} == 2)); then
    wait "${jobs[0]}" || status=1
    jobs=("${jobs[@]:1}")
  fi
done
for j in "${jobs[@]}"; do wait "$j" || status=1; done
exit $status
