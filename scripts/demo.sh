#!/usr/bin/env bash
# Builds what the demonstration needs (icvconv, the two UTF-8/HZ modules and
# the transliteration library, in build-demo/) and converts the bundled
# sample to HZ-GB2312 and back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh cmake ninja-build g++
dir=build-demo
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target icvconv icv_module_utf_8_hz_gb2312 icv_module_hz_gb2312_utf_8 glyphmap
tool=$dir/bin/icvconv
# Status 1 only says that a character GB2312 lacks became "?".
lossy() { "$@" || [ $? -eq 1 ]; }

echo "--- examples/sample.txt (UTF-8):"
cat examples/sample.txt
# A character GB2312 lacks stops icvconv, as iconv(1); --replace-char writes "?" for it.
echo "--- to HZ-GB2312, \"?\" for what GB2312 lacks (icvconv --replace-char -f UTF-8 -t HZ-GB2312):"
lossy "$tool" --replace-char -f UTF-8 -t HZ-GB2312 -o "$dir/sample.hz" examples/sample.txt
cat "$dir/sample.hz"
echo "--- and back to UTF-8 (icvconv -f HZ-GB2312 -t UTF-8):"
"$tool" -f HZ-GB2312 -t UTF-8 "$dir/sample.hz"
echo "--- to HZ-GB2312 with transliteration (--translit), and back:"
lossy "$tool" --translit -f UTF-8 -t HZ-GB2312 examples/sample.txt | "$tool" -f HZ-GB2312 -t UTF-8
