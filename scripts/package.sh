#!/usr/bin/env bash
# Builds the Debian packages of the toolkit with CPack into dist/:
#   t42tool_X.Y.Z_ARCH.deb       t42tool, its manual page
#   t42vane-unit_X.Y.Z_ARCH.deb  updater_t42vane and modeltag, their pages;
#                                the description records the build settings
#   libt42-dev_X.Y.Z_ARCH.deb    the headers, static libraries, CMake package,
#                                the library's manual page
#   t42vane-mender_X.Y.Z_all.deb the Mender Update Module (t42vane-gen, its
#                                generator, is in t42tool)
# from a Release build with Debian's hardening flags (presets package,
# package-armhf). Depends of the programs are computed by dpkg-shlibdeps.
#
# usage: scripts/package.sh [--arch amd64|armhf] [--static] [-- CMAKE_ARGS...]
#   --arch ARCH   the packages' architecture (default: this machine's);
#                 armhf is cross-built with cmake/toolchains/armhf.cmake
#   --static      updater_t42vane and modeltag linked statically
#                 (T42_STATIC_UNIT): only t42vane-unit is made, into
#                 dist/static/
#   CMAKE_ARGS    further cache settings, e.g. -DUPDATER_PASSPHRASE_SOURCE=...
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "package.sh: $*" >&2; exit 2; }

host_arch=$(dpkg --print-architecture)
arch=$host_arch
static=0
cmake_args=()
while (($#)); do
  case $1 in
    --arch) (($# >= 2)) || die "--arch needs a value"; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --static) static=1; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) die "unknown option '$1' (--help)" ;;
  esac
done

case $arch in
  armhf) preset=package-armhf ;;
  "$host_arch") preset=package ;;
  *) die "cannot build for '$arch' here: choose $host_arch or armhf" ;;
esac
((static)) && preset+=-static

scripts/deps.sh >/dev/null

echo "==== $preset: configure and build"
cmake --preset "$preset" "${cmake_args[@]}" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
echo "==== $preset: packages"
cpack --preset "$preset"

dir=dist
((static)) && dir=dist/static
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "build/$preset/CPackConfig.cmake")
echo "==== packages in $dir"
for deb in "$dir"/*_"${version}"_"${arch}".deb; do
  printf '%8s  %s\n' "$(du -h "$deb" | cut -f1)" "$deb"
done
