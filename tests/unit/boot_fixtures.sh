#!/usr/bin/env bash
# Makes, on the host, the releases and update packages of the emulated unit's
# boot cases (boot_cases.sh), signed by a vendor key made here as the apply
# cases' fixtures make theirs (tests/support/vendor_key.sh):
#
#   PUBKEY             the vendor's public key, where t42-update looks for it
#   DEST/old.tar       the release the unit runs first (VERSION 1.0): its
#                      service, a health check that the service of this very
#                      release answers, and opt/t42/share/old-only, which no
#                      new release has (an install removes it, a rollback
#                      brings it back)
#   DEST/NAME.dat, NAME.sig   the new releases (VERSION 2.0+NAME), packed and
#                      signed by the vendor:
#     healthy          as old, newer
#     unhealthy        its health check fails
#     loop             its boot script resets the unit (sysrq b) at every boot
#     hang             its boot script hangs user space: RT throttling off and
#                      RT_HOG (a SCHED_FIFO 99 busy loop) started
#     slowcheck        healthy, with a health check that takes 4 s and says
#                      "T42BOOT HEALTH CHECK slow" on the console when it
#                      starts (where the host cuts the power)
#   DEST/reboot_NAME.mender   Mender artifacts of the healthy and the
#                      unhealthy package, by t42vane-gen --reboot (named
#                      boot-reboot-NAME), signed with an artifact key
#   DEST/powercut.mender  the healthy package by t42vane-gen, without
#                      --reboot (named boot-powercut), signed so too
#   DEST/mender/etc/mender/   the unit's Mender client settings, which trust
#                      that key (tests/mender/client_settings.sh)
# A release is etc/t42/release (NAME=, VERSION=), etc/t42/health.d/*,
# opt/t42/bin/t42-service and, for loop and hang, etc/t42-test/boot.sh. The
# service prints "T42BOOT SERVICE VERSION" and leaves VERSION in
# /run/t42-service; the healthy check compares it with etc/t42/release.
#
# usage: boot_fixtures.sh DEST FIRMWARE PUBKEY RT_HOG T42VANE_GEN T42TOOL...
#   FIRMWARE     the firmware image whose digest opens the packages (a file here)
#   RT_HOG       the armhf build's t42_unit_rt_hog
#   T42VANE_GEN  the Mender artifact generator
#   T42TOOL      the command that runs t42tool built with the unit's settings
set -euo pipefail

(($# >= 6)) || { sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dest=$1 firmware=$2 pubkey=$3 rt_hog=$4 gen=$5
shift 5
t42tool=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022
rm -rf "$dest"
mkdir -p "$dest" "$(dirname "$pubkey")"

# shellcheck source=SCRIPTDIR/../support/vendor_key.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/vendor_key.sh"
vendor_key "$scratch" "$pubkey"

script() { # FILE TEXT...: an executable shell script of the lines TEXT
  mkdir -p "$(dirname "$1")"
  { echo '#!/bin/sh'; printf '%s\n' "${@:2}"; } >"$1"
  chmod 755 "$1"
}

# release TREE VERSION: the files every release has, its health check healthy.
release() {
  local tree=$1 version=$2
  mkdir -p "$tree/etc/t42/health.d" "$tree/opt/t42/share"
  printf 'NAME=t42vane-boot\nVERSION=%s\n' "$version" >"$tree/etc/t42/release"
  script "$tree/opt/t42/bin/t42-service" "# The release's service: says which release runs." \
    "echo 'T42BOOT SERVICE $version'" "echo '$version' >/run/t42-service"
  script "$tree/etc/t42/health.d/10-service" "# Healthy when the service of this release runs." \
    "[ \"\$(cat /run/t42-service 2>/dev/null)\" = '$version' ]"
  printf 'data of release %s\n' "$version" >"$tree/opt/t42/share/data"
}

archive() { # TREE ARCHIVE
  tar -C "$1" --owner=0 --group=0 -cf "$2" etc opt
}

old=$scratch/old
release "$old" 1.0
printf 'only the old release has this file\n' >"$old/opt/t42/share/old-only"
archive "$old" "$dest/old.tar"

for name in healthy unhealthy loop hang slowcheck; do
  tree=$scratch/$name
  release "$tree" "2.0+$name"
  case $name in
    unhealthy)
      script "$tree/etc/t42/health.d/10-service" "# This release's service never answers." \
        "echo 'the service does not answer' >&2" "exit 1" ;;
    loop)
      script "$tree/etc/t42-test/boot.sh" "# Resets the unit at every boot, before any service." \
        "echo 'T42BOOT RELEASE RESETS THE UNIT'" "echo b >/proc/sysrq-trigger" "sleep 30" ;;
    hang)
      install -D -m 755 "$rt_hog" "$tree/opt/t42-test/bin/rt_hog"
      script "$tree/etc/t42-test/boot.sh" "# Hangs user space: a real-time busy loop that nothing preempts." \
        "echo -1 >/proc/sys/kernel/sched_rt_runtime_us" "echo 'T42BOOT RELEASE HANGS'" \
        "exec /opt/t42-test/bin/rt_hog" ;;
    slowcheck)
      script "$tree/etc/t42/health.d/20-slow" "# Takes its time, long enough for a power cut." \
        "echo 'T42BOOT HEALTH CHECK slow' >/dev/console" "sleep 4" ;;
  esac
  archive "$tree" "$scratch/$name.tar"
  "${t42tool[@]}" pack --payload "$scratch/$name.tar" --out "$dest/$name.dat" \
    --firmware "$firmware" >/dev/null
  vendor_sign "$scratch" "$dest/$name.dat" "$dest/$name.sig"
done

# shellcheck source=SCRIPTDIR/../mender/client_settings.sh
. "$(dirname "${BASH_SOURCE[0]}")/../mender/client_settings.sh"
pkcs1_key "$scratch/artifact.pem"
client_settings "$dest/mender" "$scratch/artifact.pem"
for name in healthy unhealthy; do
  "$gen" -n "boot-reboot-$name" -o "$dest/reboot_$name.mender" -k "$scratch/artifact.pem" \
    --reboot "$dest/$name.dat" "$dest/$name.sig" >/dev/null
done
"$gen" -n boot-powercut -o "$dest/powercut.mender" -k "$scratch/artifact.pem" \
  "$dest/healthy.dat" "$dest/healthy.sig" >/dev/null
