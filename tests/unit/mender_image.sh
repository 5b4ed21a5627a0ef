# shellcheck shell=bash
# shellcheck disable=SC2154 # lib.sh and run.sh set the variables it uses
# Sourced by rootfs.sh: what the Mender cases (tests/mender/mender_cases.sh)
# need in the unit's image, and the client with its one Update Module for
# the boot cases' root too (boot_cases.sh). Uses tree.sh's install_program
# and spare_module, lib.sh's cache_value, step, die, rootfs, sysroot and
# repo, and run.sh's build.

# Debian's armhf client into the tree ROOT, standalone, with the t42vane
# Update Module where the client looks for it and no other (any module runs
# as root under the artifact key alone), t42-update and the unpacker where
# the armhf build's settings say the unit has them, and the client's data
# folder /var/lib/mender on the unit's /data (as Debian's package links it).
# Returns 1, having said why, when the build has no t42-update.
install_mender_client() { # ROOT
  local root=$1 module=$build/mender/t42vane at program=$build/t42-update/t42-update
  if [[ ! -x $program ]]; then
    step "no t42-update in $build: no Mender client on the unit"
    return 1
  fi
  [[ -x $sysroot/usr/bin/mender ]] || die "the mender-client package has no /usr/bin/mender"
  install_program "$sysroot/usr/bin/mender" "$root" usr/bin/mender
  install -D -m 755 "$module" "$root/usr/share/mender/modules/v3/t42vane"
  at=$(sed -n "s/^t42_update='\(.*\)'$/\1/p" "$module")
  [[ -e $root$at ]] || install_program "$program" "$root" "${at#/}"
  at=$(cache_value T42_UPDATE_UNPACKER)
  [[ -e $root$at ]] || install_program "$build/updater/updater_t42vane" "$root" "${at#/}"
  mkdir -p "$root/var/lib"
  ln -sfn /data/mender "$root/var/lib/mender"
}

# The client, its settings in /etc/mender, and the fixtures made on the host
# with the armhf t42tool.
install_mender() { # FIRMWARE (the passphrase source, as a path on the unit)
  local firmware=$1
  # Without t42-update the cases cannot run; the unit's other checks still do.
  install_mender_client "$rootfs" || return 0

  step "making the Mender artifacts"
  local fixtures=$rootfs/t42unit/mender loaded
  # The module that mender_module_loaded_reboot loads before its release
  # brings it again: neither load_module's nor the apply cases' module.
  loaded=$(spare_module nls_cp850)
  "$repo/tests/mender/mender_fixtures.sh" --loaded-module "$loaded" "$fixtures" "$rootfs$firmware" \
    "$(cache_value T42_UPDATE_PUBKEY)" "$(cache_value T42_UPDATE_MODULE_LIST)" \
    "$repo/mender/t42vane-gen" qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool"
  cp -a "$fixtures/root/." "$rootfs/"
  install -m 755 "$repo/tests/mender/mender_cases.sh" "$rootfs/t42unit/mender_cases.sh"
}
