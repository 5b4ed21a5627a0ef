# shellcheck shell=bash
# The unit's root file system in build/unit/rootfs: the tools and programs
# where the unit has them, the static unit programs, every program of the
# armhf build at its build path, the guest's checks and what they work on
# (the update packages made here, the power-cut releases, the Mender image).
# Sourced by run.sh; uses lib.sh's helpers and paths, tree.sh's, the
# packages that packages.sh fetched, host.sh's build_static_unit and
# run.sh's build and power-cut and bench options.
# shellcheck disable=SC2154 # lib.sh, packages.sh and run.sh set the variables it uses

# The Mender client and the Mender cases' image (install_mender).
# shellcheck source=SCRIPTDIR/mender_image.sh
. "$unit_src/mender_image.sh"

# ---- The armhf build's test programs -----------------------------------------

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

# ---- The tree ----------------------------------------------------------------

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
  update_program=$(sed -n 's/^[[:space:]]*exec \([^ ]*\) recover.*$/\1/p' "$boot")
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
  "$repo/tests/support/apply_fixtures.sh" "$rootfs/t42unit/apply-update" "$rootfs$firmware" \
    "$rootfs$(cache_value T42_UPDATE_PUBKEY)" "$(cache_value T42_UPDATE_MODULE_LIST)" \
    "$(cache_value UPDATER_PACKAGE_PATH)" "$(cache_value UPDATER_PAYLOAD_PATH)" "$spare" \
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
  # What the guest scripts source, beside them: the guard that every script
  # that mounts sources first, the harness of the shell tests and the table
  # of t42-update apply's cases.
  install -m 644 "$repo/tests/support/own_mount_namespace.sh" "$repo/tests/support/check.sh" \
    "$repo/tests/support/apply_case_table.sh" "$rootfs/t42unit/"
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
  printf 'T42_POWERCUT_CUTS=%d\nT42_POWERCUT_ONLY=%d\nT42_INSTALL_BENCH=%d\nT42_ONLY=%s\n' \
    "$powercut_cuts" "$powercut_only" "$install_bench" "$only" >>"$rootfs/t42unit/unit.env"
}

# ---- The update packages -----------------------------------------------------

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
