#!/usr/bin/env bash
# Makes, on the build machine, the packages and releases of t42-update
# apply's cases (apply_case_table.sh), for the host's scratch root
# (tests/t42-update/apply_cases.sh) and the emulated unit
# (tests/unit/apply_update_cases.sh) alike. Signatures are RSA over SHA-256,
# as t42-update accepts them, by the vendor's key, which is protected by a
# passphrase as a vendor keeps it.
#
#   PUBKEY                        the vendor's public key, where t42-update
#                                 looks for it (T42_UPDATE_PUBKEY)
#   DEST/
#     cases.env                   MODULE, MODULE_NAME, PACKAGE_PATH, PAYLOAD_PATH and
#                                 GOOD_PAYLOAD_BYTES, the size of the good payload
#     good.dat, good.sig          the good update, signed by the vendor: etc/t42/version,
#                                 etc/t42/release (VERSION=1.1), opt/t42/data.bin and
#                                 the module list, which lists
#                                 MODULE (at opt/t42/modules/) or, without one, none
#     good/                       the good release's files, to compare with /
#     badmodule.dat, .sig         a release (VERSION=1.2) signed by the vendor that changes
#                                 etc/t42/version and opt/t42/data.bin, adds
#                                 opt/t42/extra/, and lists a module that every kernel
#                                 refuses (a text file): it must be rolled back
#     tampered.dat, .sig          a package signed by the vendor, then one byte changed
#     foreign.dat, .sig           the same package signed with another key
#     unsigned.dat                the same package with no signature
#     sha1.dat, .sig              the good package signed by the vendor over SHA-1
#     wrongpass.dat, .sig         a package whose key opens with another passphrase
#                                 than the firmware's digest, signed by the vendor
#     planted.tar, planted/       a payload that no run of the unpacker made, which
#                                 the cases plant at the payload path
#   Every refused or failing package carries opt/t42/must-not-appear, and the
#   planted payload etc/t42/planted-marker, which the cases look for on /.
#
# usage: apply_fixtures.sh DEST FIRMWARE PUBKEY MODULE_LIST PACKAGE_PATH PAYLOAD_PATH MODULE T42TOOL...
#   FIRMWARE      the firmware image whose digest opens the packages (a file here)
#   PUBKEY        where to write the vendor's public key (a file here)
#   MODULE_LIST   where a release lists its kernel modules on the unit
#                 (T42_UPDATE_MODULE_LIST)
#   PACKAGE_PATH, PAYLOAD_PATH  the unpacker's settings (UPDATER_PACKAGE_PATH and
#                 UPDATER_PAYLOAD_PATH), for the cases
#   MODULE        a kernel module file (.ko) of the unit's kernel that nothing else
#                 loads, is no built-in and needs no other module; "-" for none
#                 (the build machine's kernel loads no module of the cases)
#   T42TOOL...    the command that runs t42tool, built with the unit's settings
#                 (for instance: qemu-arm -L SYSROOT build/armhf/tools/t42tool/t42tool)
set -euo pipefail

(($# >= 8)) || { sed -n '2,44p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dest=$1 firmware=$2 pubkey=$3 module_list=$4 package_path=$5 payload_path=$6 module=$7
shift 7
t42tool=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022

rm -rf "$dest"
mkdir -p "$dest" "$(dirname "$pubkey")"

# The vendor's signing key, and another key that the unit does not trust.
# shellcheck source=SCRIPTDIR/vendor_key.sh
. "$(dirname "${BASH_SOURCE[0]}")/vendor_key.sh"
vendor_key "$scratch" "$pubkey"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/other.pem" 2>/dev/null

sign() { # PACKAGE [DIGEST]: PACKAGE.sig, by the vendor
  vendor_sign "$scratch" "$dest/$1.dat" "$dest/$1.sig" "${2:-sha256}"
}

# pack NAME TREE [t42tool pack options]: DEST/NAME.dat of the tree's etc and
# opt (named, not ".", so that extracting onto / leaves the mode of / itself
# alone), opened by the firmware's digest unless the options say otherwise.
pack() {
  local name=$1 tree=$2
  shift 2
  (($#)) || set -- --firmware "$firmware"
  tar -C "$tree" --owner=0 --group=0 -cf "$scratch/$name.tar" etc opt
  "${t42tool[@]}" pack --payload "$scratch/$name.tar" --out "$dest/$name.dat" "$@" >/dev/null
}

# The good update.
good=$dest/good
mkdir -p "$good/etc/t42" "$good/opt/t42" "$good$(dirname "$module_list")"
printf 'version=apply-update-good\n' >"$good/etc/t42/version"
printf 'NAME="T42VANE apply cases"\nVERSION=1.1\n' >"$good/etc/t42/release"
head -c 1048583 /dev/urandom >"$good/opt/t42/data.bin"
module_name=
if [[ $module != - ]]; then
  module_name=$(basename "$module" .ko)
  mkdir -p "$good/opt/t42/modules"
  cp "$module" "$good/opt/t42/modules/$module_name.ko"
  printf '# kernel modules of this update\n/opt/t42/modules/%s.ko\n' "$module_name" \
    >"$good$module_list"
else
  printf '# this update loads no module\n' >"$good$module_list"
fi
pack good "$good"
sign good

# The package that must never be installed.
bad=$scratch/bad
mkdir -p "$bad/etc" "$bad/opt/t42"
printf 'this payload must not be installed\n' >"$bad/opt/t42/must-not-appear"
pack bad "$bad"
for name in tampered foreign unsigned; do cp "$dest/bad.dat" "$dest/$name.dat"; done
rm "$dest/bad.dat"
cp "$dest/good.dat" "$dest/sha1.dat"
sign tampered
printf '\x5a' | dd of="$dest/tampered.dat" bs=1 seek=3000 conv=notrunc status=none
"${t42tool[@]}" sign --digest sha256 --key "$scratch/other.pem" --in "$dest/foreign.dat" \
  --out "$dest/foreign.sig"
sign sha1 sha1
pack wrongpass "$bad" --passphrase "not the firmware's digest"
sign wrongpass

# A release whose module the kernel refuses; it replaces files of the good
# one, which must all come back.
broken=$scratch/badmodule
mkdir -p "$broken/etc/t42" "$broken/opt/t42/modules" "$broken/opt/t42/extra" \
  "$broken$(dirname "$module_list")"
printf 'version=apply-update-badmodule\n' >"$broken/etc/t42/version"
printf 'NAME="T42VANE apply cases"\nVERSION=1.2\n' >"$broken/etc/t42/release"
head -c 65536 /dev/urandom >"$broken/opt/t42/data.bin"
printf 'this is not a kernel module\n' >"$broken/opt/t42/modules/broken.ko"
printf 'extra=1\n' >"$broken/opt/t42/extra/new.conf"
printf '/opt/t42/modules/broken.ko\n' >"$broken$module_list"
pack badmodule "$broken"
sign badmodule

# A payload that is not this run's: it must never be installed.
planted=$dest/planted
mkdir -p "$planted/etc/t42" "$planted/opt/t42"
printf 'version=planted\n' >"$planted/etc/t42/version"
touch "$planted/etc/t42/planted-marker"
tar -C "$planted" -cf "$dest/planted.tar" etc opt

cat >"$dest/cases.env" <<EOF
MODULE=${module_name:+/opt/t42/modules/$module_name.ko}
MODULE_NAME=$(printf '%s' "$module_name" | tr - _)
PACKAGE_PATH=$package_path
PAYLOAD_PATH=$payload_path
GOOD_PAYLOAD_BYTES=$(stat -c %s "$scratch/good.tar")
EOF
