# shellcheck shell=bash
# What run.sh and its steps share: the paths under build/unit/, the progress
# lines (step, die), a command's output kept in a log (logged) and the armhf
# build's CMake cache (cache_value, of the tree in $build that run.sh sets).
# Sourced by run.sh, never run.
# shellcheck disable=SC2034 # the paths are used by the steps
# shellcheck disable=SC2154 # run.sh sets build

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
unit_src=$repo/tests/unit

work=$repo/build/unit
cache=$work/cache
sysroot=$work/sysroot
rootfs=$work/rootfs
initramfs=$work/initramfs
static=$work/armhf-static # the static build of the unit's programs
console=$work/console.log
result=$work/result.txt # "<passed> <failed>" of the last complete run

step() { printf 'unit: [%3ds] %s\n' "$SECONDS" "$*"; }
die() { printf 'unit: %s\n' "$*" >&2; exit 1; }

# Runs a command with its output into LOG; shows the log's end if it fails.
logged() { # LOG COMMAND...
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" | sed 's/^/  | /' >&2; return 1; }
}

cache_value() { # NAME: a value of the armhf build's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
