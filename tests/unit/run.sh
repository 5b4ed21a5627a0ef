#!/usr/bin/env bash
# Proves the armhf build on an emulated unit: a 32-bit ARM kernel from
# Debian, a simulated 256 MiB NAND with UBI, UBIFS at / and at /data, /tmp on
# tmpfs. The guest runs t42_unit_checks, the armhf test programs, power cuts
# during t42-update install, rollback, recover and commit (powercut.sh, on a
# UBI device of its own on the NAND's second partition) and t42-update
# apply's cases on / (last: they leave / read-only), and prints one
# "T42CHECK PASS|FAIL <name>" line per check on its console; this script
# fails unless every expected check reported PASS.
#
# usage: tests/unit/run.sh [--build DIR] [--timeout SECONDS] [--only CHECK]
#                          [--powercut-cuts N] [--install-bench]
#   --build DIR        the armhf build tree (default build/armhf; configured
#                      with the armhf preset when missing, and brought up to date)
#   --timeout SECONDS  hard limit for the guest (default 1500, or 600 + 20 per
#                      cut with --powercut-cuts)
#   --only CHECK       one check of checks.txt, or gtest:PROGRAM, and only it
#                      is expected; the guest runs the group that reports it
#                      (t42_unit_checks runs that check alone; the Mender cases
#                      and the apply cases run as a whole, each case starting
#                      from what the one before it left); a check of the
#                      boot cases (boot_*, mender_reboot*, mender_powercut*)
#                      runs that boot case alone, without the main guest
#   --boot-cases       the boot cases alone, without the main guest
#   --powercut-cuts N  the power-cut campaign alone, with N cuts (default: every
#                      check, the power-cut campaign with 60 cuts)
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
#   boot_cases.sh  the boot cases: their flash driver, root, images and boots
#   report.sh    the console's T42CHECK lines against the expected checks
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
# shellcheck source=SCRIPTDIR/boot_cases.sh
. "$unit_dir/boot_cases.sh"
# shellcheck source=SCRIPTDIR/report.sh
. "$unit_dir/report.sh"

build=$repo/build/armhf
guest_timeout=
powercut_cuts=60
powercut_only=0
install_bench=0
boot_cases_only=0
only=

while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) guest_timeout=$2; shift 2 ;;
    --powercut-cuts)
      [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "unit: --powercut-cuts takes a count" >&2; exit 2; }
      powercut_cuts=$2 powercut_only=1; shift 2 ;;
    --install-bench) install_bench=1; shift ;;
    --boot-cases) boot_cases_only=1; shift ;;
    --only)
      [[ ${2-} =~ ^gtest:[A-Za-z0-9_.-]+$ ]] || grep -qx -- "${2-}" "$unit_src/checks.txt" ||
        { echo "unit: --only takes a check of tests/unit/checks.txt or gtest:PROGRAM" >&2; exit 2; }
      only=$2; shift 2 ;;
    -h|--help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unit: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
((powercut_only)) && : "${guest_timeout:=$((600 + 20 * powercut_cuts))}"
: "${guest_timeout:=1500}"
# What runs: the main guest, the boot cases, or both.
main_guest=1 boot_cases=1
if ((boot_cases_only)) || is_boot_check "$only"; then
  main_guest=0
elif ((powercut_only || install_bench)) || [[ -n $only ]]; then
  boot_cases=0
fi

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
  rm -f "$console" "$boot_results"
  if ((main_guest)); then
    step "making the root file system and the initramfs"
    make_rootfs
    make_root_image >/dev/null
    make_initramfs
    boot
    step "the guest has stopped"
  fi
  if ((boot_cases)); then
    step "making the boot cases' flash driver, root and images"
    make_boot_cases
    step "running the boot cases"
    run_boot_cases
  fi
  local status=0
  judge || status=$?
  step "done"
  return "$status"
}

main
