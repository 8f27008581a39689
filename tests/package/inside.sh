#!/usr/bin/env bash
# The package test's isolated part, run by tests/package/run.sh in a private
# mount namespace: /usr, /etc and /var become overlays whose upper layers
# live on a tmpfs, so dpkg installs and removes the package there and the
# machine's own files are never written.
#   inside.sh DEB SCRATCH_DIR SOURCE_DIR PYTHON_DEB
# Exit status 77: the overlays could not be laid (nothing was installed).
set -euo pipefail
deb=$1 scratch=$2 src=$3 pydeb=$4
fail() { echo "package test: FAIL: $*" >&2; exit 1; }
skip() { echo "package test: SKIPPED: $*" >&2; exit 77; }
step() { echo "package test: $*"; }

mount -t tmpfs -o mode=0700 icvhz-package-test "$scratch" || skip "cannot mount a tmpfs in the namespace"
for d in usr etc var; do
  mkdir "$scratch/$d.up" "$scratch/$d.work"
  mount -t overlay "icvhz-$d" -o "lowerdir=/$d,upperdir=$scratch/$d.up,workdir=$scratch/$d.work" "/$d" ||
    skip "cannot lay an overlay over /$d (no overlayfs?)"
  # Writes must land in the upper layer, or dpkg would change the machine.
  marker=/$d/.icvhz-package-test-$$
  touch "$marker" && [ -e "$scratch/$d.up/${marker#/$d/}" ] || skip "writes to /$d do not reach the overlay"
  rm "$marker"
done
t=$scratch/t
mkdir "$t"
unset GCONV_PATH ICV_MODULE_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
gconvdir=/usr/lib/$ma/gconv
cc -O2 -Wall -Wextra -Werror -o "$t/iconv3" "$src/tests/package/iconv3.c"
python3 "$src/tests/package/real_text.py" "$t/text.utf8" "$t/text.hz" | sed 's/^/package test: real text: /'
head -n 300 "$t/text.utf8" > "$t/short.utf8"
printf 'café, naïve, Ærøskøbing\n' > "$t/latin.utf8"

# The C library's own converters: each output must come back to the input,
# and be the same before, during and after the package.
glibc_pairs=(GB2312:short EUC-CN:short GBK:short GB18030:short ISO-2022-CN:short
             UTF-16BE:short UCS-4BE:short ISO-8859-1:latin ISO-8859-15:latin CP1252:latin)
glibc_converters() {  # DIR
  mkdir -p "$1"
  for pair in "${glibc_pairs[@]}"; do
    cs=${pair%%:*} in=$t/${pair#*:}.utf8
    iconv -f UTF-8 -t "$cs" "$in" > "$1/$cs" || fail "the C library's UTF-8 -> $cs failed ($2)"
    iconv -f "$cs" -t UTF-8 "$1/$cs" | cmp -s - "$in" || fail "the C library's $cs does not round-trip ($2)"
    "$t/iconv3" UTF-8 "$cs" < "$in" | cmp -s - "$1/$cs" || fail "iconv(3) UTF-8 -> $cs differs from iconv(1) ($2)"
  done
}

# Before: the C library knows no HZ, and what the package will bring is absent.
glibc_converters "$t/glibc.before" "before installing"
iconv -l > "$t/list.before"
iconvconfig -o "$t/cache.before"
if echo x | iconv -f UTF-8 -t HZ-GB2312 >/dev/null 2>&1; then
  fail "the C library converts HZ-GB2312 before the package is installed"
fi
{ dpkg-deb -c "$deb"; dpkg-deb -c "$pydeb"; } | awk '{ print substr($6, 2) }' | sed 's:/$::' | grep . > "$t/contents"
while read -r p; do [ -e "$p" ] && echo "$p"; done < "$t/contents" > "$t/existed"

step "dpkg -i $(basename "$deb")"
dpkg -i "$deb" > "$t/dpkg-install.log" 2>&1 || { cat "$t/dpkg-install.log"; fail "dpkg -i failed"; }
[ "$(dpkg-query -W -f='${Status}' icvhz)" = "install ok installed" ] || fail "icvhz is not installed"

expected=(
  "/usr/lib/iconv/UCS-4BE%HZ-GB2312.so" "/usr/lib/iconv/HZ-GB2312%UCS-4BE.so"
  "/usr/lib/iconv/UTF-8%HZ-GB2312.so" "/usr/lib/iconv/HZ-GB2312%UTF-8.so"
  "/usr/lib/iconv/UTF-8%UCS-4BE.so" "/usr/lib/iconv/UCS-4BE%UTF-8.so"
  /usr/lib/iconv/64/glyphmap.so.1
  /usr/bin/icvconv /usr/share/man/man1/icvconv.1.gz
  /usr/include/icvhz/iconv_module.h
  "/usr/lib/$ma/pkgconfig/icvhz.pc"
  "/usr/lib/$ma/cmake/icvhz/icvhzConfig.cmake" "/usr/lib/$ma/cmake/icvhz/icvhzConfigVersion.cmake"
  "$gconvdir/ICVHZ-GB2312.so" "$gconvdir/gconv-modules.d/icvhz-hz-gb2312.conf"
)
for f in "${expected[@]}"; do
  [ -f "$f" ] || fail "$f is not installed"
  [[ "$(dpkg -S "$f" 2>/dev/null)" == "icvhz: $f" ]] || fail "$f does not belong to icvhz"
done
zcat /usr/share/man/man1/icvconv.1.gz > "$t/icvconv.1"
grep -q '^\.TH ICVCONV 1' "$t/icvconv.1" || fail "the manual page has no .TH ICVCONV 1"
# The guide and the pages it points to (compressed when large, as policy asks).
for f in README.md docs/design.md docs/module-interface.md docs/gconv.md docs/benchmarks.md; do
  doc=/usr/share/doc/icvhz/$f
  [ -f "$doc" ] || [ -f "$doc.gz" ] || fail "$doc is not installed"
done
zcat -f /usr/share/doc/icvhz/README.md* > "$t/README.md"
grep -q '^## Set-up: two commands' "$t/README.md" || fail "/usr/share/doc/icvhz/README.md is not the guide"

step "the system iconv and iconv(3) with the package"
# (grep -q on a pipe would stop the writer early, which pipefail counts as failure)
iconv -l > "$t/list.during"
grep -qx 'HZ-GB2312//' "$t/list.during" || fail "iconv -l does not list HZ-GB2312"
check() {  # WHAT EXPECTED-FILE COMMAND...
  local what=$1 want=$2
  shift 2
  "$@" > "$t/out" 2> "$t/err" || { cat "$t/err" >&2; fail "$what: exit status $?"; }
  cmp "$t/out" "$want" >&2 || fail "$what: output differs from $want"
}
check "iconv -f UTF-8 -t HZ-GB2312 (against CPython's hz codec)" "$t/text.hz" iconv -f UTF-8 -t HZ-GB2312 "$t/text.utf8"
check "iconv -f HZ-GB2312 -t UTF-8" "$t/text.utf8" iconv -f HZ-GB2312 -t UTF-8 "$t/text.hz"
check "iconv -f utf8 -t hz (aliases, any case)" "$t/text.hz" iconv -f utf8 -t hz "$t/text.utf8"
check "iconv(3) UTF-8 -> HZ-GB2312" "$t/text.hz" "$t/iconv3" UTF-8 HZ-GB2312 < "$t/text.utf8"
check "iconv(3) HZ-GB2312 -> UTF-8" "$t/text.utf8" "$t/iconv3" HZ-GB2312 UTF-8 < "$t/text.hz"
check "iconv(3) HZ-GB-2312 -> GB2312 (through the C library's GB2312)" "$t/glibc.before/GB2312" \
  sh -c "head -n 300 '$t/text.utf8' | '$t/iconv3' UTF-8 HZ-GB-2312 | '$t/iconv3' HZ-GB-2312 GB2312"
python3 -c 'import sys; sys.stdout.buffer.write("台湾 中文\n".encode("hz"))' > "$t/translit.hz"
printf '臺灣 中文\n' > "$t/traditional.utf8"
check "iconv -t HZ-GB2312//TRANSLIT (the library in /usr/lib/iconv/64)" "$t/translit.hz" \
  iconv -f UTF-8 -t HZ-GB2312//TRANSLIT "$t/traditional.utf8"
check "icvconv -f UTF-8 -t HZ-GB2312" "$t/text.hz" /usr/bin/icvconv -f UTF-8 -t HZ-GB2312 "$t/text.utf8"
/usr/bin/icvconv -v -f UTF-8 -t HZ-GB2312 "$t/short.utf8" 2> "$t/err" >/dev/null
grep -qF "(module /usr/lib/iconv/" "$t/err" || fail "icvconv -v does not name a module in /usr/lib/iconv"
/usr/bin/icvconv --translit -f UTF-8 -t HZ-GB2312 "$t/traditional.utf8" > "$t/out" 2>/dev/null || true
cmp "$t/out" "$t/translit.hz" >&2 || fail "icvconv --translit does not transliterate with the installed library"

step "dpkg -i $(basename "$pydeb"): the Python codecs for Debian's interpreter"
dpkg -i "$pydeb" > "$t/dpkg-install-py.log" 2>&1 || { cat "$t/dpkg-install-py.log"; fail "dpkg -i $pydeb failed"; }
/usr/bin/python3 - "$t/text.utf8" "$t/text.hz" > "$t/py.log" 2>&1 <<'PY' || { cat "$t/py.log"; fail "the installed icvhz package"; }
import sys, icvhz
text = open(sys.argv[1], encoding="utf-8").read()
hz = open(sys.argv[2], "rb").read()
assert icvhz.module_dirs()[-1] == "/usr/lib/iconv", icvhz.module_dirs()
assert text.encode("icvhz-hz") == hz and hz.decode("icvhz-hz") == text
assert "臺灣".encode("icvhz-hz", "icvhz-translit") == "台湾".encode("hz")
assert icvhz.convert(hz, "HZ", "UTF-8") == text.encode()
PY
mkdir "$t/tree" && cp "$t/text.utf8" "$t/short.utf8" "$t/tree/"
/usr/bin/python3 -m icvhz convert "$t/tree" --to-dir "$t/tree.hz" -f UTF-8 -t HZ --workers 2 ||
  fail "python3 -m icvhz convert"
cmp "$t/tree.hz/text.utf8" "$t/text.hz" >&2 || fail "python3 -m icvhz convert: output differs"
dpkg --purge python3-icvhz > "$t/dpkg-purge-py.log" 2>&1 || { cat "$t/dpkg-purge-py.log"; fail "dpkg --purge python3-icvhz failed"; }

step "pkg-config and find_package(icvhz)"
[ "$(pkg-config --variable=moduledir icvhz)" = /usr/lib/iconv ] ||
  fail "pkg-config moduledir is '$(pkg-config --variable=moduledir icvhz)', not /usr/lib/iconv"
[ "$(pkg-config --modversion icvhz)" = "$(dpkg-query -W -f='${Version}' icvhz)" ] || fail "pkg-config version"
printf '#include <icvhz/iconv_module.h>\nint main(void) { return CB_NON_ID_DISCARD == 0x0800u ? 0 : 1; }\n' > "$t/use.c"
# shellcheck disable=SC2046
cc -o "$t/use" "$t/use.c" $(pkg-config --cflags icvhz) && "$t/use" || fail "a program built with pkg-config --cflags icvhz"
cmake -S "$src/tests/package/consumer" -B "$t/consumer" -G Ninja > "$t/consumer.log" 2>&1 &&
  cmake --build "$t/consumer" >> "$t/consumer.log" 2>&1 || { cat "$t/consumer.log"; fail "find_package(icvhz) consumer did not build"; }
printf '/usr/lib/iconv\nA~{VP~}B\n' > "$t/consumer.want"
check "find_package(icvhz) consumer" "$t/consumer.want" "$t/consumer/consumer"
glibc_converters "$t/glibc.during" "with the package"
diff -r "$t/glibc.before" "$t/glibc.during" >&2 || fail "the C library's converters changed with the package"

step "dpkg --purge icvhz"
dpkg -L icvhz | grep -vx /. > "$t/listed"
dpkg --purge icvhz > "$t/dpkg-purge.log" 2>&1 || { cat "$t/dpkg-purge.log"; fail "dpkg --purge failed"; }
[[ "$(dpkg-query -W -f='${Status}' icvhz 2>/dev/null || true)" != *" installed" ]] || fail "icvhz is still installed"
while read -r p; do
  [ -e "$p" ] || continue
  grep -qxF "$p" "$t/existed" || fail "$p is left after the purge"
done < <(cat "$t/contents" "$t/listed")
left=$(find "$scratch"/*.up -name '*icvhz*' -o -name '*ICVHZ*' -o -name 'glyphmap*')
[ -z "$left" ] || fail "left after the purge: $left"
# In /usr only the rebuilt cache may differ from the machine's own files (a
# deleted file would show as a whiteout, not a directory).
changed=$(cd "$scratch/usr.up" && find . ! -type d | sed 's:^\./:/usr/:' | grep -vxF "$gconvdir/gconv-modules.cache" || true)
[ -z "$changed" ] || fail "files in /usr changed by installing and removing the package: $changed"
cmp "$gconvdir/gconv-modules.cache" "$t/cache.before" >&2 || fail "the C library's module cache is not what it was"
iconv -l | cmp -s - "$t/list.before" || fail "iconv -l is not what it was before the package"
if echo x | iconv -f UTF-8 -t HZ-GB2312 >/dev/null 2>&1; then
  fail "the C library still converts HZ-GB2312 after the purge"
fi
glibc_converters "$t/glibc.after" "after the purge"
diff -r "$t/glibc.before" "$t/glibc.after" >&2 || fail "the C library's converters changed after the purge"
step "PASS: installed, converted $(wc -l < "$t/text.utf8") lines of real text, removed without a trace"
