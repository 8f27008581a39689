#!/usr/bin/env bash
# Builds everything and converts the bundled sample to HZ-GB2312 and back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
tool=build/bin/icvconv
# Status 1 only says that a character GB2312 lacks became "?" (or was transliterated).
lossy() { "$@" || [ $? -eq 1 ]; }

echo "--- examples/sample.txt (UTF-8):"
cat examples/sample.txt
echo "--- to HZ-GB2312 (icvconv -f UTF-8 -t HZ-GB2312):"
lossy "$tool" -f UTF-8 -t HZ-GB2312 -o build/sample.hz examples/sample.txt
cat build/sample.hz
echo "--- and back to UTF-8 (icvconv -f HZ-GB2312 -t UTF-8):"
"$tool" -f HZ-GB2312 -t UTF-8 build/sample.hz
echo "--- to HZ-GB2312 with transliteration (--translit), and back:"
lossy "$tool" --translit -f UTF-8 -t HZ-GB2312 examples/sample.txt | "$tool" -f HZ-GB2312 -t UTF-8
