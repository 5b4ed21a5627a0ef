#!/usr/bin/env bash
# Makes, on the host, the Mender artifacts and settings of the Mender cases
# (mender_cases.sh), for the host's scratch root and the emulated unit alike:
#
#   DEST/root/etc/mender/        what the unit's image carries for the client:
#     mender.conf                standalone (no server), ArtifactVerifyKey, DeviceTypeFile
#     artifact-verify-key.pem    the public key that artifacts must be signed with
#     device_type                device_type=t42vane
#     artifact_info              artifact_name=factory
#   DEST/vendor-pubkey.pem       the vendor key that signs the packages (t42-update's)
#   DEST/cases.env               the settings the cases need
#   DEST/<case>.mender           the artifacts, signed with the artifact key:
#     good, second, third, fourth  good releases, VERSION 0.1 to 0.4 (their files in
#                                DEST/good/ ... DEST/fourth/)
#     wrong_passphrase           a package whose key opens with another passphrase
#     tampered                   a package changed by one byte after it was signed
#     module_fails               a release listing a kernel module that no kernel loads
#     module_loaded              with --loaded-module: a release (VERSION 0.6) that brings
#                                and lists that kernel module (its files in
#                                DEST/module_loaded/); the case loads it first
#     other_device               a good package for device type t42other
#     foreign_key                a good package, artifact signed with another key
#     script                     a script artifact (payload type script) signed with the
#                                artifact key: the script touches /tmp/mender-script-ran
#   Every package that must not be installed carries opt/t42/must-not-appear.
#
# usage: mender_fixtures.sh [--loaded-module KO] DEST FIRMWARE PUBKEY MODULE_LIST
#                           T42VANE_GEN T42TOOL...
#   KO           a kernel module file (.ko) of the unit's kernel that nothing else
#                uses or loads, for module_loaded (only where modules can be loaded)
#   FIRMWARE     the firmware image whose digest opens the packages (a host file)
#   PUBKEY       where t42-update finds the vendor key on the unit (T42_UPDATE_PUBKEY)
#   MODULE_LIST  where a release lists its kernel modules on the unit
#                (t42-update's T42_UPDATE_MODULE_LIST)
#   T42VANE_GEN  the generator; T42TOOL... the command that runs t42tool
set -euo pipefail

loaded_module=
if [[ ${1-} == --loaded-module ]]; then
  loaded_module=$2
  shift 2
fi
(($# >= 6)) || { sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dest=$1 firmware=$2 pubkey=$3 module_list=$4 gen=$5
shift 5
t42tool=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022

rm -rf "$dest"
mkdir -p "$dest/root/etc/mender"

# The vendor's key signs packages (SHA-256, as t42-update wants them); the
# artifact key signs artifacts for Mender; "other" is trusted by nobody.
# shellcheck source=SCRIPTDIR/client_settings.sh
. "$(dirname "${BASH_SOURCE[0]}")/client_settings.sh"
for key in vendor artifact other; do
  pkcs1_key "$scratch/$key.pem"
done
openssl pkey -in "$scratch/vendor.pem" -pubout -out "$dest/vendor-pubkey.pem"
client_settings "$dest/root" "$scratch/artifact.pem"

# release NAME: a payload from the tree $scratch/NAME, packed with the
# firmware's digest (or with the passphrase in $passphrase) and signed by the
# vendor, as $scratch/NAME.dat and .sig.
passphrase=
release() {
  tar -C "$scratch/$1" --owner=0 --group=0 -cf "$scratch/$1.tar" etc opt
  if [[ -n $passphrase ]]; then
    "${t42tool[@]}" pack --payload "$scratch/$1.tar" --passphrase "$passphrase" \
      --out "$scratch/$1.dat" >/dev/null
  else
    "${t42tool[@]}" pack --payload "$scratch/$1.tar" --firmware "$firmware" \
      --out "$scratch/$1.dat" >/dev/null
  fi
  openssl dgst -sha256 -sign "$scratch/vendor.pem" -out "$scratch/$1.sig" "$scratch/$1.dat"
}

# artifact CASE RELEASE [t42vane-gen options]: DEST/CASE.mender, named CASE.
artifact() {
  "$gen" -n "mender-$1" -o "$dest/$1.mender" -k "$scratch/artifact.pem" "${@:3}" \
    "$scratch/$2.dat" "$scratch/$2.sig" >/dev/null
}

version=0
for name in good second third fourth fifth; do
  mkdir -p "$scratch/$name/etc/t42" "$scratch/$name/opt/t42"
  printf 'version=mender-%s\n' "$name" >"$scratch/$name/etc/t42/version"
  version=$((version + 1))
  # Below the apply cases' versions: the emulated unit runs those after these,
  # on the same root.
  printf 'NAME="T42VANE Mender cases"\nVERSION=0.%s\n' "$version" >"$scratch/$name/etc/t42/release"
  head -c 300007 /dev/urandom >"$scratch/$name/opt/t42/mender-$name.bin"
  release "$name"
  cp -a "$scratch/$name" "$dest/$name"
done
for name in good second third fourth; do artifact "$name" "$name"; done
# A release that runs whole only after a reboot.
artifact reboot_early fifth --reboot

mkdir -p "$scratch/bad/etc/t42" "$scratch/bad/opt/t42"
printf 'version=must-not-appear\n' >"$scratch/bad/etc/t42/version"
printf 'this payload must not be installed\n' >"$scratch/bad/opt/t42/must-not-appear"
release bad
artifact other_device bad -t t42other
"$gen" -n mender-foreign_key -o "$dest/foreign_key.mender" -k "$scratch/other.pem" \
  "$scratch/bad.dat" "$scratch/bad.sig" >/dev/null

cp "$scratch/bad.dat" "$scratch/tampered.dat"
cp "$scratch/bad.sig" "$scratch/tampered.sig"
printf '\x5a' | dd of="$scratch/tampered.dat" bs=1 seek=3000 conv=notrunc status=none
artifact tampered tampered

passphrase="not the firmware's digest" release bad
mv "$scratch/bad.dat" "$scratch/wrong_passphrase.dat"
mv "$scratch/bad.sig" "$scratch/wrong_passphrase.sig"
artifact wrong_passphrase wrong_passphrase

# A "module" that every kernel refuses: no ELF file at all.
mkdir -p "$scratch/modfail/$(dirname "${module_list#/}")" "$scratch/modfail/etc/t42" \
  "$scratch/modfail/opt/t42/modules"
printf 'version=module-fails\n' >"$scratch/modfail/etc/t42/version"
printf 'not a kernel module\n' >"$scratch/modfail/opt/t42/modules/t42_broken.ko"
printf '/opt/t42/modules/t42_broken.ko\n' >"$scratch/modfail/${module_list#/}"
release modfail
artifact module_fails modfail

# A release that brings a kernel module that the unit has loaded already:
# the kernel keeps the old one, so the release runs whole only after a
# reboot, which only t42-update apply's words tell (no --reboot here).
loaded_name=
if [[ -n $loaded_module ]]; then
  loaded_name=$(basename "$loaded_module" .ko)
  mkdir -p "$scratch/modload/$(dirname "${module_list#/}")" "$scratch/modload/etc/t42" \
    "$scratch/modload/opt/t42/modules"
  printf 'version=mender-module_loaded\n' >"$scratch/modload/etc/t42/version"
  printf 'NAME="T42VANE Mender cases"\nVERSION=0.6\n' >"$scratch/modload/etc/t42/release"
  head -c 300007 /dev/urandom >"$scratch/modload/opt/t42/mender-module_loaded.bin"
  cp "$loaded_module" "$scratch/modload/opt/t42/modules/$loaded_name.ko"
  printf '/opt/t42/modules/%s.ko\n' "$loaded_name" >"$scratch/modload/${module_list#/}"
  release modload
  cp -a "$scratch/modload" "$dest/module_loaded"
  artifact module_loaded modload
fi

# What Debian's client would run as root through its own script module.
printf '#!/bin/sh\ntouch /tmp/mender-script-ran\n' >"$scratch/script"
mender-artifact write module-image -T script -n mender-script -t t42vane -f "$scratch/script" \
  -k "$scratch/artifact.pem" -o "$dest/script.mender" >/dev/null

cat >"$dest/cases.env" <<EOF
PUBKEY=$pubkey
MODULE_LIST=$module_list
LOADED_MODULE=$loaded_name
EOF
