# shellcheck shell=bash
# shellcheck disable=SC2154 # lib.sh and run.sh set the variables it uses
# Sourced by rootfs.sh: what the Mender cases (tests/mender/mender_cases.sh)
# need in the unit's image. Uses tree.sh's install_program, lib.sh's
# cache_value, step, die, rootfs, sysroot and repo, and run.sh's build.

# Debian's armhf client, standalone: its settings in /etc/mender, its data
# folder /var/lib/mender on the unit's /data (as Debian's package links it),
# the Update Module where the client looks for it, t42-update and the
# unpacker where the armhf build's settings say the unit has them, and the
# fixtures made on the host with the armhf t42tool.
install_mender() { # FIRMWARE (the passphrase source, as a path on the unit)
  local firmware=$1 module=$build/mender/t42vane at program=$build/t42-update/t42-update
  # Without t42-update the cases cannot run; the unit's other checks still do.
  if [[ ! -x $program ]]; then
    step "no t42-update in $build: the Mender cases will not run"
    return 0
  fi
  [[ -x $sysroot/usr/bin/mender ]] || die "the mender-client package has no /usr/bin/mender"
  install_program "$sysroot/usr/bin/mender" "$rootfs" usr/bin/mender
  install -D -m 755 "$module" "$rootfs/usr/share/mender/modules/v3/t42vane"
  at=$(sed -n "s/^t42_update='\(.*\)'$/\1/p" "$module")
  [[ -e $rootfs$at ]] || install_program "$program" "$rootfs" "${at#/}"
  at=$(cache_value T42_UPDATE_UNPACKER)
  [[ -e $rootfs$at ]] || install_program "$build/updater/updater_t42vane" "$rootfs" "${at#/}"

  step "making the Mender artifacts"
  local fixtures=$rootfs/t42unit/mender
  "$repo/tests/mender/mender_fixtures.sh" "$fixtures" "$rootfs$firmware" \
    "$(cache_value T42_UPDATE_PUBKEY)" "$(cache_value T42_UPDATE_MODULE_LIST)" \
    "$repo/mender/t42vane-gen" qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool"
  cp -a "$fixtures/root/." "$rootfs/"
  mkdir -p "$rootfs/var/lib"
  ln -sfn /data/mender "$rootfs/var/lib/mender"
  install -m 755 "$repo/tests/mender/mender_cases.sh" "$rootfs/t42unit/mender_cases.sh"
}
