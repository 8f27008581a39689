#!/usr/bin/env bash
# Builds everything and converts the bundled sample to HZ-GB2312.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo "--- examples/sample.txt (UTF-8):"
cat examples/sample.txt
echo "--- converted to HZ-GB2312 by build/iconv/UCS-4BE%HZ-GB2312.so:"
build/examples/icv_demo examples/sample.txt
