#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds the unpacker with
# its paths pointed into scratch/demo/ of the project (the machine's /tmp
# update files are never touched), packs a sample payload archive for a sample
# firmware image with t42tool, runs updater_t42vane on the package and shows
# its narration, the unpacked archive and that the package is gone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh

scratch=$root/scratch/demo
build=$root/build/demo
package=$scratch/updater_vane.dat
archive=$scratch/updater.tar
firmware=$scratch/zImage

step() { printf '\n== %s\n' "$*"; }

step "Building the demo unpacker (paths in $scratch)"
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DT42_BUILD_TESTS=OFF \
  -DUPDATER_PACKAGE_PATH="$package" \
  -DUPDATER_PAYLOAD_PATH="$archive" \
  -DUPDATER_PASSPHRASE_SOURCE="$firmware" >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater_t42vane t42tool >/dev/null
updater=$build/updater/updater_t42vane
t42tool=$build/tools/t42tool/t42tool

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
"$updater"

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
