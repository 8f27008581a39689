#!/usr/bin/env bash
# Builds the Debian package build-deb/icvhz_<version>_<arch>.deb with
# dpkg-buildpackage, from a copy of the tree (dpkg-buildpackage writes its
# results beside the source directory) and prints the package's path.
#   scripts/package.sh           without the test suite (nocheck)
#   scripts/package.sh --check   with the test suite run during the build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-deb
check=no
case "${1:-}" in
  "") ;;
  --check) check=yes ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

bash scripts/setup.sh dpkg-dev debhelper

# The package's version is the project's: a release bumps both.
project_version=$(sed -n 's/^project(icvhz VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$deb_version" != "$project_version" ]; then
  echo "package: debian/changelog has $deb_version, CMakeLists.txt $project_version" >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

profiles=() build_dep_profiles=()
build_options="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
if [ "$check" = no ]; then
  profiles=(-Pnocheck) build_dep_profiles=(--build-profiles=nocheck)
  build_options+=" nocheck"
fi
if ! dpkg-checkbuilddeps "${profiles[@]}" >/dev/null 2>&1; then
  echo "package: installing the build dependencies" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get build-dep -y -qq "${build_dep_profiles[@]}" ./ >&2
fi

rm -rf "$out"
mkdir -p "$out/icvhz-$deb_version"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar -c --null --ignore-failed-read -T - -f - 2>/dev/null | tar -x -C "$out/icvhz-$deb_version"
else
  tar -c --exclude='./build*' --exclude=./.git -f - . | tar -x -C "$out/icvhz-$deb_version"
fi

log=$out/build.log
echo "package: dpkg-buildpackage (log: $log)" >&2
if ! (cd "$out/icvhz-$deb_version" &&
      DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage -b -us -uc "${profiles[@]}") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is $log" >&2
  exit 1
fi
deb=$out/icvhz_${deb_version}_${arch}.deb
[ -f "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }
echo "$deb"
