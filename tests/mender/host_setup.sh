#!/usr/bin/env bash
# Puts the Mender cases' programs, settings and fixtures into the scratch root
# ROOT (the setup step of scratch_root.sh, run by host_cases.sh, which
# exports the paths named below): the unit's image as far as the cases need it.
#
# usage: host_setup.sh ROOT
set -euo pipefail
root=$1

place() { # FILE PATH-IN-ROOT
  mkdir -p "$(dirname "$root$2")"
  cp "$1" "$root$2"
}

cp -a "$FIXTURES/root/." "$root/"
mkdir -p "$root/data/mender"
ln -s /data/mender "$root/var/lib/mender"
place "$FIXTURES/vendor-pubkey.pem" "$PUBKEY"
place "$FIRMWARE_FILE" "$FIRMWARE"
mkdir -p "$root/etc/t42"
echo "version=factory" >"$root/etc/t42/version"

# The t42vane module alone, as on the unit: the machine's client brings
# others (script, deb, docker...) that would run any artifact signed with the
# client's key as root. They go from the overlay, not from the machine.
rm -rf "$root/usr/share/mender/modules/v3"
place "$MODULE" /usr/share/mender/modules/v3/t42vane
place "$T42_UPDATE" "$T42_UPDATE_AT"
place "$UNPACKER" "$UNPACKER_AT"
place "$CASES" /mender_cases.sh
# The helpers that the cases source from beside them.
for helper in own_mount_namespace.sh check.sh; do
  place "$(dirname "$CASES")/../support/$helper" "/$helper"
done
cp -a "$FIXTURES" "$root/fixtures"
