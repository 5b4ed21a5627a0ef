#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds the unpacker and
# t42-update with their paths pointed into scratch/demo/ of the project (the
# machine's /tmp update files, its vendor key and its root are never
# touched), packs a sample payload archive for a sample firmware image with
# t42tool, runs updater_t42vane on the package and shows its narration, the
# unpacked archive and that the package is gone. Then, as a unit would: a
# release 1.1 packed and signed with a sample vendor key, applied by
# t42-update --root onto a scratch root that holds release 1.0 (a tmpfs in
# the script's own private mount namespace), the tree and status after it,
# a rollback, and the tree and status again, release 1.0 exactly.
#
# Runs as root (t42-update installs as root does). Exit status 77, with
# nothing done, where the script cannot have a mount namespace of its own.
set -euo pipefail

if ((EUID != 0)) || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "demo.sh: needs root and private mount namespaces (unshare --mount)" >&2
  exit 77
fi
# From here on the script runs in a mount namespace of its own, or stops.
# shellcheck source=SCRIPTDIR/../tests/support/own_mount_namespace.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/support/own_mount_namespace.sh"

cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh

scratch=$root/scratch/demo
build=$root/build/demo
package=$scratch/updater_vane.dat
archive=$scratch/updater.tar
firmware=$scratch/zImage
pubkey=$scratch/vendor-pubkey.pem
rootfs=$scratch/root

# One demo at a time: a second one would share the build and scratch/demo.
mkdir -p "$root/scratch"
exec 9>"$root/scratch/demo.lock"
flock 9

step() { printf '\n== %s\n' "$*"; }
# The narration with its long hex lines (the unpacker's session key) cut.
shorten() { sed -E 's/([0-9A-F]{32})[0-9A-F]{32,}/\1... (shortened here)/'; }

step "Building the demo unpacker and t42-update (paths in $scratch)"
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DT42_BUILD_TESTS=OFF \
  -DUPDATER_PACKAGE_PATH="$package" \
  -DUPDATER_PAYLOAD_PATH="$archive" \
  -DUPDATER_PASSPHRASE_SOURCE="$firmware" \
  -DT42_UPDATE_PUBKEY="$pubkey" \
  -DT42_UPDATE_UNPACKER="$build/updater/updater_t42vane" >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater_t42vane t42tool t42-update >/dev/null
updater=$build/updater/updater_t42vane
t42tool=$build/tools/t42tool/t42tool
t42update=$build/t42-update/t42-update

step "Making a sample firmware image and payload archive"
rm -rf "$scratch"
mkdir -p "$scratch/payload/etc" "$scratch/payload/bin" "$scratch/payload/data"
head -c 4194304 /dev/urandom >"$firmware"
echo "T42VANE demo update $(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$scratch/payload/etc/version"
printf '#!/bin/sh\necho "update applied"\n' >"$scratch/payload/bin/apply.sh"
chmod 755 "$scratch/payload/bin/apply.sh"
head -c 3000000 /dev/urandom >"$scratch/payload/data/blob.bin"
tar -cf "$scratch/payload.tar" -C "$scratch/payload" .
md5sum "$firmware"
ls -l "$scratch/payload.tar"

step "Packing: t42tool pack --firmware $firmware"
"$t42tool" pack --payload "$scratch/payload.tar" --out "$package" --firmware "$firmware"
"$t42tool" inspect "$package" --firmware "$firmware"

step "Running $updater"
"$updater" | shorten

step "The unpacked archive: $archive"
tar -tvf "$archive"
if cmp -s "$archive" "$scratch/payload.tar"; then
  echo "identical to the packed payload"
else
  echo "differs from the packed payload" >&2
  exit 1
fi

step "The package"
if [[ -e $package ]]; then
  echo "still there: $package" >&2
  exit 1
fi
echo "gone: $package"

# ---- The unit's job: t42-update ------------------------------------------------

# A release: its files under scratch/demo/VERSION, archived as the vendor
# ships it (owned by root).
make_release() { # VERSION
  local dir=$scratch/release-$1
  mkdir -p "$dir/etc/t42" "$dir/opt/t42/bin" "$dir/opt/t42/share"
  printf 'release=%s\n' "$1" >"$dir/etc/t42/version"
  if [[ $1 != 1.0 ]]; then printf 'What changed in %s.\n' "$1" >"$dir/opt/t42/share/notes.txt"; fi
  printf '#!/bin/sh\necho "vane-ctl %s"\n' "$1" >"$dir/opt/t42/bin/vane-ctl"
  chmod 755 "$dir/opt/t42/bin/vane-ctl"
  head -c 65536 /dev/urandom >"$dir/opt/t42/share/table.bin"
  tar -C "$dir" --owner=0 --group=0 -cf "$dir.tar" etc opt
}

# The tree at the scratch root, one line a path: mode, owner, size, the
# start of the MD5 digest of a file's content, the path as the unit sees it;
# t42-update's state folder in one line; then the release it says it is.
show_tree() {
  (cd "$rootfs" && find . -mindepth 1 -path ./.t42-update -prune -o \
    -printf '%P\t%M %u %7s ' -exec sh -c \
    'if [ -f "$1" ]; then md5sum <"$1" | cut -c1-8; else echo "-"; fi' _ {} \;) |
    LC_ALL=C sort | awk -F'\t' '{ printf "  %s /%s\n", $2, $1 }'
  local state=$rootfs/.t42-update entries
  if [[ -d $state ]]; then
    entries=$(find "$state" -mindepth 1 | wc -l)
    if ((entries == 0)); then
      echo "  /.t42-update (t42-update's state): empty"
    else
      echo "  /.t42-update (t42-update's state): $entries entries, among them the backups of" \
        "the $(find "$state" -mindepth 1 -name 'b[0-9]*' | wc -l) files that the release replaced"
    fi
  fi
  echo "  /etc/t42/version says: $(cat "$rootfs/etc/t42/version")"
}

# Everything that the unit would see change, modification times included.
snapshot() {
  (cd "$rootfs" && find . -mindepth 1 -path ./.t42-update -prune -o -printf '%p %y %m %U:%G %s %T@ %l ' \
    -exec sh -c 'if [ -f "$1" ]; then md5sum <"$1"; else echo; fi' _ {} \;) | LC_ALL=C sort
}

expect_status() { # WORD
  local status
  status=$("$t42update" --root "$rootfs" status)
  echo "$ t42-update --root ${rootfs#"$root"/} status"
  echo "$status"
  if [[ $status != "$1" ]]; then
    echo "status '$status', expected '$1'" >&2
    exit 1
  fi
}

step "The unit's root with release 1.0: a tmpfs at ${rootfs#"$root"/}, in this script's own mount namespace"
echo "mount namespace $(readlink /proc/self/ns/mnt), its parent's $(readlink /proc/$PPID/ns/mnt)"
mkdir -p "$rootfs"
mount -t tmpfs -o size=32m,mode=0755 t42demo "$rootfs"
make_release 1.0
make_release 1.1
printf 'vane_offset=17\n' >"$scratch/calibration"
# The image as it was built: release 1.0 and the unit's own calibration,
# which no release brings.
tar -C "$rootfs" -xpf "$scratch/release-1.0.tar"
install -m 644 "$scratch/calibration" "$rootfs/etc/t42/calibration"
show_tree
before=$(snapshot)

step "Release 1.1: packed for the firmware, signed with the vendor's key"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/vendor.pem" 2>/dev/null
openssl pkey -in "$scratch/vendor.pem" -pubout -out "$pubkey"
echo "vendor key pair: $scratch/vendor.pem, public key $pubkey (t42-update's)"
mkdir -p "$scratch/download"
"$t42tool" pack --payload "$scratch/release-1.1.tar" --out "$scratch/download/update.dat" \
  --firmware "$firmware"
"$t42tool" sign --digest sha256 --key "$scratch/vendor.pem" --in "$scratch/download/update.dat" \
  --out "$scratch/download/update.sig"
echo "signed: $scratch/download/update.sig"

step "t42-update --root ${rootfs#"$root"/} apply --no-commit update.dat update.sig"
echo "(--no-commit leaves the release uncommitted, for a rollback; a unit's apply commits it)"
status=0
"$t42update" --root "$rootfs" apply --no-commit \
  "$scratch/download/update.dat" "$scratch/download/update.sig" 2>&1 | shorten || status=$?
if ((status != 0)); then
  echo "t42-update apply: exit status $status" >&2
  exit 1
fi

step "The tree after apply"
show_tree
for file in etc/t42/version opt/t42/bin/vane-ctl opt/t42/share/table.bin opt/t42/share/notes.txt; do
  if ! cmp -s "$scratch/release-1.1/$file" "$rootfs/$file"; then
    echo "/$file does not hold release 1.1's" >&2
    exit 1
  fi
done
expect_status uncommitted

step "t42-update --root ${rootfs#"$root"/} rollback"
"$t42update" --root "$rootfs" rollback 2>&1

step "The tree after rollback"
show_tree
if [[ $(snapshot) == "$before" ]]; then
  echo "identical to the tree before apply, modification times included"
else
  echo "differs from the tree before apply:" >&2
  diff <(echo "$before") <(snapshot) >&2 || true
  exit 1
fi
expect_status idle
umount "$rootfs"
