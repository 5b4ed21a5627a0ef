#!/usr/bin/env bash
# Makes, on the host, the two releases that the emulated unit's power-cut
# check (powercut.sh) installs one over the other:
#
#   DEST/old.tar   the release on the test volume before each cut
#   DEST/new.tar   the release installed over it
#
# Between them: changed files, a nested new folder, a symbolic link whose
# target changes, a hard-link pair, a mode change, an owner change, a file
# that becomes a symbolic link, a file of 3 MiB that changes, and a file of
# the old release that the new one does not name (it must stay). Owners are
# numeric (the unit knows only root by name); every file has its own
# modification time.
#
# usage: powercut_fixtures.sh DEST
set -euo pipefail

(($# == 1)) || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dest=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022
rm -rf "$dest"
mkdir -p "$dest"

at() { touch -h -d "$1" "${@:2}"; } # DATE PATH...

old=$scratch/old
mkdir -p "$old/etc/t42" "$old/opt/t42/bin" "$old/opt/t42/lib" "$old/opt/t42/share"
printf 'version=1\n' >"$old/etc/t42/version"
printf 'mode=quiet\nlevel=2\n' >"$old/etc/t42/app.conf"
printf 'kept by the unit\n' >"$old/etc/t42/local.conf"
printf '#!/bin/sh\necho tool 1\n' >"$old/opt/t42/bin/tool"
chmod 755 "$old/opt/t42/bin/tool"
head -c $((3 << 20)) /dev/urandom >"$old/opt/t42/lib/data.bin"
printf 'library 1\n' >"$old/opt/t42/lib/libvane.so.1"
ln "$old/opt/t42/lib/libvane.so.1" "$old/opt/t42/lib/libvane.so"
printf 'read me, release 1\n' >"$old/opt/t42/share/README"
ln -s lib/libvane.so.1 "$old/opt/t42/current"
printf 'owned by 1000\n' >"$old/opt/t42/share/owned"
chown 1000:1000 "$old/opt/t42/share/owned"
at '2021-03-04 05:06:07' "$old/etc/t42/version" "$old/etc/t42/app.conf" "$old/opt/t42/bin/tool"
at '2021-03-05 01:02:03' "$old/etc/t42/local.conf" "$old/opt/t42/lib/data.bin" \
  "$old/opt/t42/lib/libvane.so.1" "$old/opt/t42/share/README" "$old/opt/t42/share/owned"

new=$scratch/new
mkdir -p "$new/etc/t42" "$new/opt/t42/bin" "$new/opt/t42/lib" "$new/opt/t42/share" \
  "$new/opt/t42/plugins/net/v2"
printf 'version=2\n' >"$new/etc/t42/version"
printf 'mode=verbose\nlevel=3\nextra=1\n' >"$new/etc/t42/app.conf"
printf '#!/bin/sh\necho tool 2\n' >"$new/opt/t42/bin/tool"
chmod 700 "$new/opt/t42/bin/tool"
head -c $((3 << 20)) /dev/urandom >"$new/opt/t42/lib/data.bin"
printf 'library 2, longer than the first\n' >"$new/opt/t42/lib/libvane.so.2"
ln "$new/opt/t42/lib/libvane.so.2" "$new/opt/t42/lib/libvane.so"
ln -s ../../../etc/t42/version "$new/opt/t42/share/README"
ln -s lib/libvane.so.2 "$new/opt/t42/current"
printf 'owned by 0 now\n' >"$new/opt/t42/share/owned"
printf 'plugin\n' >"$new/opt/t42/plugins/net/v2/plugin.so"
chmod 640 "$new/opt/t42/plugins/net/v2/plugin.so"
chown 1000:100 "$new/opt/t42/plugins/net/v2/plugin.so"
at '2024-06-07 08:09:10' "$new/etc/t42/version" "$new/etc/t42/app.conf" "$new/opt/t42/bin/tool"
at '2024-06-08 11:12:13' "$new/opt/t42/lib/data.bin" "$new/opt/t42/lib/libvane.so.2" \
  "$new/opt/t42/share/owned" "$new/opt/t42/plugins/net/v2/plugin.so"

# Named entries, never ".", as a vendor packs a release.
tar -C "$old" --numeric-owner -cf "$dest/old.tar" etc opt
tar -C "$new" --numeric-owner -cf "$dest/new.tar" etc opt
