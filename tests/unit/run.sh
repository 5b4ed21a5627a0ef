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
unit_dir=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=SCRIPTDIR/lib.sh
. "$unit_dir/lib.sh"
# shellcheck source=SCRIPTDIR/host.sh
. "$unit_dir/host.sh"
# shellcheck source=SCRIPTDIR/packages.sh
. "$unit_dir/packages.sh"
# shellcheck source=SCRIPTDIR/tree.sh
. "$unit_dir/tree.sh"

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

# NAND geometry of the simulated chip (2 KiB pages, 128 KiB erase blocks,
# 512-byte subpages, 256 MiB): the images are made to fit it. Its first 192
# MiB (mtd0) hold / and /data, the rest (mtd1) the power-cut check's own UBI
# device, so that its emulated power cuts leave / alone.
nand_ids="first_id_byte=0x2c second_id_byte=0xda third_id_byte=0x90 fourth_id_byte=0x95"
nand_parts="parts=1536" # erase blocks of mtd0
page_size=2048
peb_size=131072
subpage_size=512
leb_size=$((peb_size - page_size)) # EC and VID headers share the first page
root_volume_mib=112

# The Mender client and the Mender cases' image (install_mender).
# shellcheck source=SCRIPTDIR/mender_image.sh
. "$unit_src/mender_image.sh"

# ---- The unit's root file system ---------------------------------------------

# The gtest_discover_tests include files of the armhf build, one per test
# program: they name the program, its working folder and its emulator.
gtest_includes() {
  find "$build/tests" -name '*_include.cmake' -not -path '*/_deps/*' | sort
}

include_value() { # FIELD FILE
  sed -n "s/.*$1 \[==\[\(.*\)\]==\]/\1/p" "$2"
}

# The test programs and their working folders, a line each.
gtest_programs() {
  local include exe dir
  while read -r include; do
    exe=$(include_value TEST_EXECUTABLE "$include")
    dir=$(include_value TEST_WORKING_DIR "$include")
    [[ -n $exe ]] && printf '%s %s\n' "$exe" "${dir:-$(dirname "$exe")}"
  done < <(gtest_includes)
}

make_rootfs() {
  rm -rf "$rootfs"
  install_base "$rootfs"
  mkdir -p "$rootfs"/{data,t42unit,etc/ssl}
  echo "t42unit" >"$rootfs/etc/hostname"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\n' >"$rootfs/etc/group"

  # mtd-utils as the unit has them. Its other tools are busybox's; the test
  # programs compare the toolkit with the openssl command, coreutils' base32
  # and GNU tar (the install library's tests), so those three come along.
  local tool
  for tool in $(package_programs mtd-utils) usr/bin/openssl usr/bin/base32 bin/tar; do
    install_program "$sysroot/$tool" "$rootfs" "$tool"
  done
  cp -a "$sysroot/usr/lib/ssl" "$rootfs/usr/lib/" 2>/dev/null || true
  cp -a "$sysroot/etc/ssl/." "$rootfs/etc/ssl/" 2>/dev/null || true
  cp -a "$sysroot/usr/lib/arm-linux-gnueabihf/ossl-modules" "$rootfs/usr/lib/arm-linux-gnueabihf/"

  # The programs, where the unit has them.
  local program
  for program in updater/updater_t42vane modeltag/modeltag tools/t42tool/t42tool; do
    install_program "$build/$program" "$rootfs" "usr/bin/$(basename "$program")"
  done
  step "building the static unit programs"
  # t42-update where its boot script looks for it, the script where busybox
  # init runs it, and the unpacker also where t42-update's build looks for it.
  local boot=$build/t42-update/S05t42-update-recover
  update_program=$(sed -n 's/^[[:space:]]*exec \([^ ]*\) recover$/\1/p' "$boot")
  [[ $update_program == /* ]] || die "$boot names no t42-update to run"
  install_program "$build/t42-update/t42-update" "$rootfs" "${update_program#/}"
  install -D -m 755 "$boot" "$rootfs/etc/init.d/S05t42-update-recover"
  local unpacker
  unpacker=$(cache_value T42_UPDATE_UNPACKER)
  [[ -e $rootfs$unpacker ]] || install_program "$build/updater/updater_t42vane" "$rootfs" "$unpacker"
  # The same two unit programs linked statically, beside the checks.
  build_static_unit
  for program in updater/updater_t42vane modeltag/modeltag; do
    install_program "$static/$program" "$rootfs" "t42unit/static/$(basename "$program")"
  done

  # The firmware image whose digest opens the package: the kernel itself.
  local firmware
  firmware=$(cache_value UPDATER_PASSPHRASE_SOURCE)
  [[ $firmware == /* ]] || die "UPDATER_PASSPHRASE_SOURCE is not an absolute path: '$firmware'"
  case $firmware in
    /tmp/*|/data/*|/proc/*|/sys/*|/dev/*)
      die "UPDATER_PASSPHRASE_SOURCE=$firmware is not on the unit's root file system" ;;
  esac
  mkdir -p "$(dirname "$rootfs$firmware")"
  cp "$sysroot/boot/vmlinuz-$kernel_version" "$rootfs$firmware"

  # A real module for load_module, one that nothing needs and nothing else loads.
  install_modules "$rootfs" nls_iso8859-1
  local module
  module=$(cd "$rootfs" && find "lib/modules/$kernel_version" -name 'nls_iso8859-1.ko')

  # The update that t42-update apply installs carries another such module.
  step "making the packages"
  local spare
  spare=$(spare_module nls_iso8859-15)
  "$unit_src/apply_update_fixtures.sh" "$rootfs" "$firmware" "$spare" \
    "$(cache_value UPDATER_PACKAGE_PATH)" "$(cache_value UPDATER_PAYLOAD_PATH)" \
    qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool"

  # Every program of the build tree at the path it has on the host, since
  # tests name programs and files by their absolute build paths.
  local file
  while read -r file; do
    install_program "$file" "$rootfs" "${file#/}"
  done < <(find "$build" -type f -perm -u+x -not -path '*/CMakeFiles/*' -not -path '*/_armhf/*' |
             while read -r file; do is_elf "$file" && printf '%s\n' "$file"; done)
  # The test sources too, for tests that read files beside them.
  mkdir -p "$rootfs$repo"
  cp -a "$repo/tests" "$rootfs$repo/"

  # The test programs start other programs of the build through the emulator
  # they were built with (qemu-arm and its options); on the unit an ARM
  # program runs as it is, so the emulator's path leads to a stand-in that
  # drops the emulator's own arguments.
  local emulator include
  emulator=$(while read -r include; do include_value TEST_EXECUTOR "$include"; done \
               < <(gtest_includes) | sort -u)
  [[ $emulator != *$'\n'* ]] || die "the test programs name different emulators: $emulator"
  if [[ -n $emulator ]]; then
    local -a parts
    IFS=';' read -r -a parts <<<"$emulator"
    local shim=${parts[0]}
    [[ $shim == /* ]] || shim=/usr/bin/$shim
    mkdir -p "$(dirname "$rootfs$shim")"
    printf '#!/bin/sh\n# Runs an ARM program natively in place of the user-mode emulator.\nshift %d\nexec "$@"\n' \
      $((${#parts[@]} - 1)) >"$rootfs$shim"
    chmod 755 "$rootfs$shim"
  fi

  # The guest's checks and what they work on.
  install_program "$build/tests/unit/t42_unit_checks" "$rootfs" t42unit/t42_unit_checks
  install -m 755 "$unit_src/unit-init.sh" "$rootfs/t42unit/init"
  install -m 755 "$unit_src/unit-checks.sh" "$rootfs/t42unit/unit-checks.sh"
  # What every guest script that mounts sources first, beside them.
  install -m 644 "$repo/tests/support/own_mount_namespace.sh" "$rootfs/t42unit/"
  install -m 755 "$unit_src/apply_update_cases.sh" "$rootfs/t42unit/apply_update_cases.sh"
  gtest_programs >"$rootfs/t42unit/gtests"
  local _ workdir
  while read -r _ workdir; do mkdir -p "$rootfs$workdir"; done <"$rootfs/t42unit/gtests"
  make_packages "$rootfs/t42unit" "$rootfs$firmware"
  printf 'T42_MODULE=/%s\nexport T42_UPDATE=%s\n' "$module" "$update_program" \
    >"$rootfs/t42unit/unit.env"
  install_powercut

  install_busybox_links "$rootfs"

  # Keep the image lean: documentation and locale data have no use here.
  rm -rf "${rootfs:?}/usr/share" "${rootfs:?}/usr/lib/arm-linux-gnueabihf/gconv"

  install_mender "$firmware"
}

# The power-cut check, its releases and how the guest runs it.
install_powercut() {
  install -m 755 "$unit_src/powercut.sh" "$unit_src/install_bench.sh" "$rootfs/t42unit/"
  "$unit_src/powercut_fixtures.sh" "$rootfs/t42unit/powercut"
  printf 'T42_POWERCUT_CUTS=%d\nT42_POWERCUT_ONLY=%d\nT42_INSTALL_BENCH=%d\n' \
    "$powercut_cuts" "$powercut_only" "$install_bench" >>"$rootfs/t42unit/unit.env"
}

# Update packages written on the host with the armhf t42tool under qemu-arm,
# so that they carry exactly the armhf build's settings.
make_packages() {
  local dest=$1 firmware=$2 scratch=$work/payload
  rm -rf "$scratch"
  mkdir -p "$scratch/files/etc" "$scratch/files/opt/t42"
  # Some MiB and a remainder, so the payload streams through several reads.
  head -c 2621447 /dev/urandom >"$scratch/files/opt/t42/update.bin"
  printf 'version=unit\n' >"$scratch/files/etc/t42.conf"
  tar -C "$scratch/files" -cf "$dest/payload.tar" .
  (cd "$dest" && md5sum payload.tar | cut -c1-32 >payload.md5)
  qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool" pack \
    --payload "$dest/payload.tar" --firmware "$firmware" --out "$dest/package.dat" >/dev/null ||
    die "t42tool pack failed"
  # Cut inside the payload, at a length that is no multiple of the block.
  local size
  size=$(stat -c %s "$dest/package.dat")
  head -c $((size - 100003)) "$dest/package.dat" >"$dest/truncated.dat"

  # A package of about 30 MiB, for a /tmp too small to hold it and its
  # payload at once. Only the payload's digest and size go onto the unit.
  rm -rf "$scratch/files"
  mkdir -p "$scratch/files/opt/t42"
  head -c $(((30 << 20) + 4099)) /dev/urandom >"$scratch/files/opt/t42/large.bin"
  tar -C "$scratch/files" -cf "$scratch/large.tar" opt
  printf '%s %s\n' "$(md5sum <"$scratch/large.tar" | cut -c1-32)" \
    "$(stat -c %s "$scratch/large.tar")" >"$dest/large.payload"
  qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool" pack \
    --payload "$scratch/large.tar" --firmware "$firmware" --out "$dest/large.dat" >/dev/null ||
    die "t42tool pack failed"
  rm -rf "$scratch"
}

make_root_image() {
  local leb_count=$(((root_volume_mib << 20) / leb_size))
  mkfs.ubifs -r "$rootfs" -m "$page_size" -e "$leb_size" -c "$leb_count" -U \
    -o "$work/rootfs.ubifs"
  cat >"$work/ubinize.cfg" <<EOF
[rootfs]
mode=ubi
image=$work/rootfs.ubifs
vol_id=0
vol_size=${root_volume_mib}MiB
vol_type=dynamic
vol_name=rootfs
EOF
  ubinize -o "$work/rootfs.ubi" -m "$page_size" -p "$peb_size" -s "$subpage_size" \
    "$work/ubinize.cfg"
}

# ---- The initramfs -------------------------------------------------------------

make_initramfs() {
  rm -rf "$initramfs"
  install_base "$initramfs"
  local tool
  for tool in ubiformat ubiattach ubimkvol; do
    install_program "$sysroot/usr/sbin/$tool" "$initramfs" "usr/sbin/$tool"
  done
  # nandsim for the flash, UBI and UBIFS; UBIFS asks the crypto layer for its
  # deflate and zstd compressors when it starts, so those come too.
  install_modules "$initramfs" nandsim ubi ubifs deflate zstd
  install_busybox_links "$initramfs"
  install -m 755 "$unit_src/initramfs-init.sh" "$initramfs/init"
  printf '%s %s\n' "$nand_ids" "$nand_parts" >"$initramfs/nandsim.params"
  cp "$work/rootfs.ubi" "$initramfs/rootfs.ubi"
  (cd "$initramfs" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) \
    >"$work/initramfs.cpio"
}

# ---- Boot and judge -------------------------------------------------------------

boot() {
  step "booting the unit (at most ${guest_timeout}s)"
  local status=0
  timeout --kill-after=10 "$guest_timeout" \
    qemu-system-arm -M virt -m 512 -smp 1 -nic none -nographic -no-reboot \
      -kernel "$sysroot/boot/vmlinuz-$kernel_version" -initrd "$work/initramfs.cpio" \
      -append "console=ttyAMA0 quiet panic=-1 log_buf_len=4M t42unit" \
      </dev/null >"$console" 2>&1 || status=$?
  ((status != 124 && status != 137)) || step "the guest did not finish within ${guest_timeout}s"
}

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
