#!/usr/bin/env bash
# The reliability checks that need builds of their own: the ThreadSanitizer
# build with the concurrency test (fuzz/tsan.sh), then every fuzz harness for
# SECONDS each (default 600) from the committed corpora (fuzz/run.sh), two at
# a time.  600 s is longer than the slowest known fault class took to find
# from bare seeds (about 500 s); seven harnesses take 40 minutes on two cores.
#   scripts/reliability.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash fuzz/tsan.sh
bash fuzz/run.sh "${1:-600}"
