#!/usr/bin/env bash
# Builds the Debian package, has lintian check it, then installs, uses and
# purges it in an isolated root (tests/package/inside.sh) and checks that
# the machine itself was not changed.
# Exit status 77: skipped, with the reason (no root, no mount namespaces or
# no overlayfs).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
skip() { echo "package test: SKIPPED: $*" >&2; exit 77; }
fail() { echo "package test: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
command -v unshare >/dev/null || skip "no unshare(1)"
unshare --mount true 2>/dev/null || skip "cannot create a mount namespace here"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlayfs in this kernel"

bash scripts/setup.sh lintian python3 cmake ninja-build gcc pkgconf

# The machine as it is, to compare with at the end: neither the package
# build nor the isolated run may change it.
state() {
  dpkg-query -W -f='${Status}\n' icvhz python3-icvhz 2>&1 || true
  ls -d /usr/lib/iconv /usr/include/icvhz /usr/lib/*/gconv/ICVHZ-GB2312.so \
        /usr/lib/*/gconv/gconv-modules.d/icvhz-hz-gb2312.conf 2>&1 || true
  sha256sum /usr/lib/*/gconv/gconv-modules.cache /var/lib/dpkg/status
}
before=$(state)

deb=$(bash scripts/package.sh)
pydeb=$(dirname "$deb")/python3-$(basename "$deb")
[ -f "$pydeb" ] || fail "$pydeb was not made"
echo "package test: built $deb and $pydeb"

lintian --fail-on error "$deb" "$pydeb" > build-deb/lintian.txt 2>&1 || {
  cat build-deb/lintian.txt; fail "lintian reports errors"; }
grep -v '^running with root privileges' build-deb/lintian.txt | sed 's/^/package test: lintian: /' || true

scratch=$(mktemp -d /tmp/icvhz-package-test.XXXXXX)
rc=0
unshare --mount --propagation private bash tests/package/inside.sh "$deb" "$scratch" "$src" "$pydeb" || rc=$?
rmdir "$scratch" 2>/dev/null || true
diff <(echo "$before") <(state) >&2 || fail "the machine itself changed"
exit "$rc"
