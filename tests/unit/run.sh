#!/usr/bin/env bash
# Proves the armhf build on an emulated unit: a 32-bit ARM kernel from
# Debian, a simulated 256 MiB NAND with UBI, UBIFS at / and at /data, /tmp on
# tmpfs. The guest runs t42_unit_checks, the armhf test programs, power cuts
# during t42-update installs (powercut.sh, on a UBI device of its own on the
# NAND's second partition) and t42-update apply's cases on / (last: they leave
# / read-only), and prints one "T42CHECK PASS|FAIL <name>"
# line per check on its console; this script fails unless every expected
# check reported PASS.
#
# usage: tests/unit/run.sh [--build DIR] [--timeout SECONDS] [--powercut-cuts N]
#   --build DIR        the armhf build tree (default build/armhf; configured
#                      with the armhf preset when missing, and brought up to date)
#   --timeout SECONDS  hard limit for the guest (default 1500, or 600 + 20 per
#                      cut with --powercut-cuts)
#   --powercut-cuts N  the power-cut check alone, with N cuts (default: every
#                      check, the power-cut one with 20 cuts)
#   --install-bench    install_bench.sh alone: t42-update install against
#                      tar -x, each with sync, on the guest's UBIFS
#
# Everything it makes lives under build/unit/ (with a static build of the unit
# programs); build/unit/cache keeps the
# downloaded packages between runs. Nothing is installed from those packages
# into the host. build/unit/result.txt holds "<passed> <failed>" of the run.
set -euo pipefail

# The steps lie beside this script, sourced here in the order main uses
# them; each defines functions (and settings) and runs nothing by itself:
#   lib.sh       the paths under build/unit/ and the helpers the steps share
#   host.sh      the host tools, the armhf build, the static unit programs
#   packages.sh  the guest's Debian armhf packages, fetched and unpacked
#   tree.sh      programs, libraries and modules from the sysroot into a tree
#   rootfs.sh    the unit's root file system (with mender_image.sh)
#   images.sh    the UBIFS/UBI image for the simulated NAND and the initramfs
#   boot.sh      qemu-system-arm, its console into build/unit/console.log
unit_dir=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=SCRIPTDIR/lib.sh
. "$unit_dir/lib.sh"
# shellcheck source=SCRIPTDIR/host.sh
. "$unit_dir/host.sh"
# shellcheck source=SCRIPTDIR/packages.sh
. "$unit_dir/packages.sh"
# shellcheck source=SCRIPTDIR/tree.sh
. "$unit_dir/tree.sh"
# shellcheck source=SCRIPTDIR/rootfs.sh
. "$unit_dir/rootfs.sh"
# shellcheck source=SCRIPTDIR/images.sh
. "$unit_dir/images.sh"
# shellcheck source=SCRIPTDIR/boot.sh
. "$unit_dir/boot.sh"

build=$repo/build/armhf
guest_timeout=
powercut_cuts=20
powercut_only=0
install_bench=0

while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) guest_timeout=$2; shift 2 ;;
    --powercut-cuts)
      [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "unit: --powercut-cuts takes a count" >&2; exit 2; }
      powercut_cuts=$2 powercut_only=1; shift 2 ;;
    --install-bench) install_bench=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unit: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
((powercut_only)) && : "${guest_timeout:=$((600 + 20 * powercut_cuts))}"
: "${guest_timeout:=1500}"

# The checks the guest must report, in any order.
expected_checks() {
  if ((powercut_only || install_bench)); then
    ((!powercut_only)) || echo powercut_install
    ((!install_bench)) || echo install_bench
    return
  fi
  local name
  while read -r name; do
    [[ -n $name && $name != \#* ]] && printf '%s\n' "$name"
  done <"$unit_src/checks.txt"
  while read -r name _; do
    printf 'gtest:%s\n' "$(basename "$name")"
  done <"$rootfs/t42unit/gtests"
}

reported() { # PASS|FAIL NAME
  awk -v verdict="$1" -v name="$2" \
    '$1 == "T42CHECK" && $2 == verdict && $3 == name {found = 1} END {exit !found}' "$console.txt"
}

judge() {
  local passed=0 failed=0 name
  tr -d '\r' <"$console" >"$console.txt"
  grep -E '^T42CHECK (PASS|FAIL) ' "$console.txt" || true
  while read -r name; do
    if reported PASS "$name"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      reported FAIL "$name:" || printf 'T42CHECK FAIL %s: did not report\n' "$name"
    fi
  done < <(expected_checks)
  if ((failed)) || ! grep -q '^T42UNIT DONE' "$console.txt"; then
    printf '\nunit: the console less the passed checks (%s):\n' "$console"
    grep -v '^T42CHECK PASS ' "$console.txt" | tail -n 400 | sed 's/^/  > /'
  fi
  if ! grep -q '^T42UNIT DONE' "$console.txt"; then
    printf 'unit: the guest did not finish its run\n'
    failed=$((failed + 1))
  fi
  printf '%d %d\n' "$passed" "$failed" >"$result"
  printf 'unit: %d passed, %d failed\n' "$passed" "$failed"
  ((failed == 0))
}

main() {
  SECONDS=0
  rm -f "$result"
  install_host_tools
  build_armhf
  [[ -x $build/tests/unit/t42_unit_checks ]] ||
    die "$build has no tests/unit/t42_unit_checks (configure it with -DT42_BUILD_UNIT_CHECKS=ON)"
  fetch_packages
  step "kernel $kernel_version, ${#debs[@]} packages"
  unpack_packages
  step "making the root file system and the initramfs"
  make_rootfs
  make_root_image >/dev/null
  make_initramfs
  boot
  step "the guest has stopped"
  local status=0
  judge || status=$?
  step "done"
  return "$status"
}

main
