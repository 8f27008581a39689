#!/usr/bin/env bash
# The long reliability checks, before a release: the ThreadSanitizer build
# with the concurrency test (fuzz/tsan.sh), then every fuzz harness for
# SECONDS each (default 600) from the committed corpora (fuzz/run.sh), two at
# a time.  600 s is longer than the slowest known fault class took to find
# from bare seeds (about 500 s).  With --grow the inputs the runs found are
# merged into the committed corpora (fuzz/corpus/), to be committed.
#   scripts/reliability.sh [--grow] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
grow=0
if [ "${1:-}" = "--grow" ]; then
  grow=1
  shift
fi
bash fuzz/tsan.sh
bash fuzz/run.sh "${1:-600}"
if ((grow)); then
  for h in build-fuzz/corpus/*/; do
    h=$(basename "$h")
    mkdir -p "fuzz/corpus/$h"
    build-fuzz/fuzz/"$h" -merge=1 -timeout=20 -rss_limit_mb=2048 "fuzz/corpus/$h" "build-fuzz/corpus/$h" \
      >"build-fuzz/findings/$h.merge.log" 2>&1
    echo "reliability: $h: $(ls "fuzz/corpus/$h" | wc -l) committed inputs"
  done
fi
