#!/usr/bin/env bash
# Makes, on the host, what the emulated unit's apply-update cases
# (apply_update_cases.sh, t42-update apply) need, inside the unit's root file
# system tree. Signatures are RSA over SHA-256, as t42-update accepts them.
#
#   /etc/t42/vendor-pubkey.pem     the vendor's public key, where t42-update
#                                  looks for it by default
#   /t42unit/apply-update/
#     cases.env                    MODULE, MODULE_NAME, PACKAGE_PATH, PAYLOAD_PATH
#     good.dat, good.sig           the good update, signed by the vendor; its payload
#                                  holds etc/t42/version, opt/t42/data.bin, the module
#                                  at opt/t42/modules/ and the manifest
#                                  etc/t42/update-modules that lists it
#     good/                        the good payload's files, to compare with /
#     tampered.dat, tampered.sig   a package signed by the vendor, then one byte changed
#     foreign.dat, foreign.sig     the same package signed with another key
#     unsigned.dat                 the same package with no signature
#     wrongpass.dat, wrongpass.sig a package whose key opens with another passphrase
#                                  than the firmware's digest, signed by the vendor
#     badmodule.dat, badmodule.sig a release signed by the vendor that changes
#                                  etc/t42/version and opt/t42/data.bin, adds
#                                  opt/t42/extra/, and lists a module that the kernel
#                                  refuses (random bytes): it must be rolled back
#   Every refused or failing package carries opt/t42/must-not-appear, which
#   the cases look for on /.
#
# usage: apply_update_fixtures.sh ROOTFS FIRMWARE MODULE PACKAGE_PATH PAYLOAD_PATH T42TOOL...
#   ROOTFS        the unit's root file system tree
#   FIRMWARE      the passphrase source, as a path on the unit (UPDATER_PASSPHRASE_SOURCE);
#                 ROOTFS must hold it already
#   MODULE        a kernel module file (.ko) of the unit's kernel that nothing else
#                 loads, is no built-in and needs no other module
#   PACKAGE_PATH, PAYLOAD_PATH  the unpacker's settings (UPDATER_PACKAGE_PATH and
#                 UPDATER_PAYLOAD_PATH of the armhf build)
#   T42TOOL...    the command that runs t42tool, built with the unit's settings
#                 (for instance: qemu-arm -L SYSROOT build/armhf/tools/t42tool/t42tool)
set -euo pipefail

(($# >= 6)) || { sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
rootfs=$1 firmware=$2 module=$3 package_path=$4 payload_path=$5
shift 5
t42tool=("$@")
dest=$rootfs/t42unit/apply-update
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022

rm -rf "$dest"
mkdir -p "$dest" "$rootfs/etc/t42"

# The vendor's signing key, protected by a passphrase as a vendor keeps it,
# and another key that the unit does not trust.
printf 'vendor signing passphrase\n' >"$scratch/vendor.pass"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc \
  -pass "file:$scratch/vendor.pass" -out "$scratch/vendor.pem" 2>/dev/null
openssl pkey -in "$scratch/vendor.pem" -passin "file:$scratch/vendor.pass" -pubout \
  -out "$rootfs/etc/t42/vendor-pubkey.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/other.pem" 2>/dev/null

sign() { # KEY PACKAGE SIGNATURE [t42tool sign options]
  "${t42tool[@]}" sign --digest sha256 --key "$1" --in "$2" --out "$3" "${@:4}"
}

# The good update. Entries are named, not ".", so that extracting onto /
# leaves the mode of / itself alone.
module_name=$(basename "$module" .ko)
good=$dest/good
mkdir -p "$good/etc/t42" "$good/opt/t42/modules"
printf 'version=apply-update-good\n' >"$good/etc/t42/version"
head -c 1048583 /dev/urandom >"$good/opt/t42/data.bin"
cp "$module" "$good/opt/t42/modules/$module_name.ko"
printf '# kernel modules of this update\n/opt/t42/modules/%s.ko\n' "$module_name" \
  >"$good/etc/t42/update-modules"
tar -C "$good" --owner=0 --group=0 -cf "$scratch/good.tar" etc opt
"${t42tool[@]}" pack --payload "$scratch/good.tar" --firmware "$rootfs$firmware" \
  --out "$dest/good.dat" >/dev/null
sign "$scratch/vendor.pem" "$dest/good.dat" "$dest/good.sig" --passphrase-file "$scratch/vendor.pass"

# The package that must never be installed.
bad=$scratch/bad
mkdir -p "$bad/opt/t42"
printf 'this payload must not be installed\n' >"$bad/opt/t42/must-not-appear"
tar -C "$bad" --owner=0 --group=0 -cf "$scratch/bad.tar" opt
"${t42tool[@]}" pack --payload "$scratch/bad.tar" --firmware "$rootfs$firmware" \
  --out "$scratch/bad.dat" >/dev/null

cp "$scratch/bad.dat" "$dest/tampered.dat"
sign "$scratch/vendor.pem" "$dest/tampered.dat" "$dest/tampered.sig" \
  --passphrase-file "$scratch/vendor.pass"
printf '\x5a' | dd of="$dest/tampered.dat" bs=1 seek=3000 conv=notrunc status=none

cp "$scratch/bad.dat" "$dest/foreign.dat"
sign "$scratch/other.pem" "$dest/foreign.dat" "$dest/foreign.sig"

cp "$scratch/bad.dat" "$dest/unsigned.dat"

"${t42tool[@]}" pack --payload "$scratch/bad.tar" --passphrase "not the firmware's digest" \
  --out "$dest/wrongpass.dat" >/dev/null
sign "$scratch/vendor.pem" "$dest/wrongpass.dat" "$dest/wrongpass.sig" \
  --passphrase-file "$scratch/vendor.pass"

# A release whose module the kernel refuses; it replaces files of the good
# one, which must all come back.
broken=$scratch/badmodule
mkdir -p "$broken/etc/t42" "$broken/opt/t42/modules" "$broken/opt/t42/extra"
printf 'version=apply-update-badmodule\n' >"$broken/etc/t42/version"
head -c 65536 /dev/urandom >"$broken/opt/t42/data.bin"
head -c 4096 /dev/urandom >"$broken/opt/t42/modules/broken.ko"
printf 'extra=1\n' >"$broken/opt/t42/extra/new.conf"
printf '/opt/t42/modules/broken.ko\n' >"$broken/etc/t42/update-modules"
tar -C "$broken" --owner=0 --group=0 -cf "$scratch/badmodule.tar" etc opt
"${t42tool[@]}" pack --payload "$scratch/badmodule.tar" --firmware "$rootfs$firmware" \
  --out "$dest/badmodule.dat" >/dev/null
sign "$scratch/vendor.pem" "$dest/badmodule.dat" "$dest/badmodule.sig" \
  --passphrase-file "$scratch/vendor.pass"

cat >"$dest/cases.env" <<EOF
MODULE=/opt/t42/modules/$module_name.ko
MODULE_NAME=$(printf '%s' "$module_name" | tr - _)
PACKAGE_PATH=$package_path
PAYLOAD_PATH=$payload_path
EOF
