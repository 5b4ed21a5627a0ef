#!/usr/bin/env bash
# A Release build on a machine without dpkg-buildflags: configures the
# project with dpkg-buildflags hidden, builds modeltag, and requires the
# built-in hardening notice, the compile flags in compile_commands.json and
# PIE, RELRO and immediate binding in the program.
#
# dpkg-buildflags is hidden without touching the machine: PATH becomes a
# folder of links to every program on the real PATH but dpkg-buildflags, and
# CMAKE_IGNORE_PATH keeps CMake's own search out of the real program folders.
#
# usage: without_dpkg_buildflags.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR MAKE_PROGRAM
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"

if (($# != 6)); then
  echo "usage: $0 SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR MAKE_PROGRAM" >&2
  exit 2
fi
source_dir=$1 work=$2 cc=$3 cxx=$4 generator=$5 make_program=$6
cmake_command=$(command -v cmake)

rm -rf "$work"
mkdir -p "$work/bin"
IFS=: read -r -a path_dirs <<<"$PATH"
declare -A seen=()
links=()
for dir in "${path_dirs[@]}"; do
  [[ -d $dir ]] || continue
  for program in "$dir"/*; do
    name=${program##*/}
    [[ $name == dpkg-buildflags || -n ${seen[$name]:-} || ! -x $program ]] && continue
    seen[$name]=1
    links+=("$program")
  done
done
ln -s -t "$work/bin" "${links[@]}"
ignore=$(IFS=';'; echo "${path_dirs[*]}")

if PATH=$work/bin command -v dpkg-buildflags >/dev/null; then
  check_abort "dpkg-buildflags is still on PATH"
fi

build=$work/build
if ! PATH=$work/bin "$cmake_command" -S "$source_dir" -B "$build" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_IGNORE_PATH="$ignore" -DCMAKE_BUILD_TYPE=Release \
    -DT42_BUILD_TESTS=OFF -DT42_BUILD_MANPAGES=OFF -DT42_WARNINGS_AS_ERRORS=ON \
    >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  check_abort "configure without dpkg-buildflags"
fi
grep -q 'dpkg-buildflags not available; using the same flags built in' "$work/configure.log" ||
  check_abort "no notice of the built-in hardening flags"
grep -q 'T42_DPKG_BUILDFLAGS:FILEPATH=T42_DPKG_BUILDFLAGS-NOTFOUND' "$build/CMakeCache.txt" ||
  check_abort "configure found dpkg-buildflags"

PATH=$work/bin "$cmake_command" --build "$build" --target modeltag >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; check_abort "build modeltag"; }

# The compile line of modeltag's source.
compile=$(grep -o '"command": "[^"]*modeltag/main.c[^"]*"' "$build/compile_commands.json") ||
  check_abort "modeltag's compile command is not in compile_commands.json"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security -fPIE; do
  [[ " ${compile//\"/ } " == *" $flag "* ]] || check_abort "compile command lacks $flag: $compile"
done

program=$build/modeltag/modeltag
readelf -hW "$program" | grep -q 'Type: *DYN' || check_abort "modeltag is not position-independent"
readelf -lW "$program" | grep -q 'GNU_RELRO' || check_abort "modeltag has no RELRO segment"
readelf -dW "$program" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || check_abort "modeltag does not bind immediately"
check_summary "PASS: hardened Release build without dpkg-buildflags"
