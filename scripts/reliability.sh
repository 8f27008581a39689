#!/usr/bin/env bash
# The reliability checks that need builds of their own: the ThreadSanitizer
# build with the concurrency test (fuzz/tsan.sh), then every fuzz harness for
# SECONDS each (default 30) from the committed seeds (fuzz/run.sh), two at
# a time.
#   scripts/reliability.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash fuzz/tsan.sh
bash fuzz/run.sh "${1:-30}"
