#!/usr/bin/env bash
# Installs the Debian packages a job needs, if any is missing.
#   scripts/setup.sh             what the build and the test suite need (also under the sanitizers)
#   scripts/setup.sh fuzz        that, and clang with its fuzzer runtime (fuzz/run.sh)
#   scripts/setup.sh bench       that, and Google Benchmark, zlib, valgrind and time (bench/)
#   scripts/setup.sh PKG...      those packages instead (for scripts with needs of their own)
set -euo pipefail

suite=(cmake ninja-build g++ pkg-config python3 libgtest-dev libgmock-dev libicu-dev icu-devtools locales binutils
       unicode-data kanjidic-xml
       python3-dev python3-pytest python3-tqdm python3-dask python3-distributed)
case "${1:-}" in
  "") packages=("${suite[@]}") ;;
  fuzz) packages=("${suite[@]}" clang llvm libclang-rt-14-dev) ;;
  bench) packages=("${suite[@]}" libbenchmark-dev zlib1g-dev valgrind time) ;;
  *) packages=("$@") ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
