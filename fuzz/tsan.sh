#!/usr/bin/env bash
# ThreadSanitizer build (build-tsan/) of the modules and the concurrency test,
# then that test: many threads converting, flushing, opening and closing at
# once, with every race reported as a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build-tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICV_SANITIZE=thread -DICV_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target concurrency_test elf_globals_test
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/fuzz/tsan.supp"
ctest --test-dir "$dir" -R 'Concurrency|GlobalState' --output-on-failure
