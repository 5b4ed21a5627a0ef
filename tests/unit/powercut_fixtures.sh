#!/usr/bin/env bash
# Makes, on the host, the two releases that the emulated unit's power-cut
# check (powercut.sh) installs one over the other:
#
#   DEST/old.tar   the release on the test volume before each cut
#   DEST/new.tar   the release installed over it
#
# Between them: changed files, a nested new folder, a symbolic link whose
# target changes, a hard-link pair that moves to another file, a mode
# change, an owner change, a file that becomes a symbolic link, a file of
# 3 MiB that changes, a file and a folder tree of the old release that the
# new one drops (removed), files whose bytes stay and whose modification
# time changes (re-timed), and a file that stays as it is. Both carry dev/
# (device nodes), run/ and tmp/ entries, which land on the unit's RAM
# mounts and are not installed; run/ is 0750 in the releases and 0755 as
# mounted, so that a mount point changed by an install shows. Owners are
# numeric (the unit knows only root by name); every file has its own
# modification time. Run as root (the device nodes, the owners).
#
# usage: powercut_fixtures.sh DEST
set -euo pipefail

(($# == 1)) || { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dest=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
umask 022
rm -rf "$dest"
mkdir -p "$dest"

at() { touch -h -d "$1" "${@:2}"; } # DATE PATH...

# What both releases put on the RAM mounts: the install leaves it out.
ram_entries() { # TREE
  mkdir -p "$1/dev" "$1/run/t42" "$1/tmp"
  chmod 750 "$1/run"
  chmod 1777 "$1/tmp"
  mknod -m 666 "$1/dev/null" c 1 3
  mknod -m 600 "$1/dev/console" c 5 1
  printf 'ready\n' >"$1/run/t42/ready"
  : >"$1/tmp/.keep"
}

old=$scratch/old
mkdir -p "$old/etc/t42" "$old/opt/t42/bin" "$old/opt/t42/lib" "$old/opt/t42/share" \
  "$old/opt/t42/legacy/bin" "$old/opt/t42/legacy/data/tables"
printf 'NAME=t42vane-powercut\nVERSION=1\n' >"$old/etc/t42/release"
printf 'version=1\n' >"$old/etc/t42/version"
printf 'mode=quiet\nlevel=2\n' >"$old/etc/t42/app.conf"
printf 'dropped by release 2\n' >"$old/etc/t42/legacy.conf"
printf '#!/bin/sh\necho tool 1\n' >"$old/opt/t42/bin/tool"
printf '#!/bin/sh\necho helper\n' >"$old/opt/t42/bin/helper"
chmod 755 "$old/opt/t42/bin/tool" "$old/opt/t42/bin/helper"
head -c $((3 << 20)) /dev/urandom >"$old/opt/t42/lib/data.bin"
printf 'library 1\n' >"$old/opt/t42/lib/libvane.so.1"
ln "$old/opt/t42/lib/libvane.so.1" "$old/opt/t42/lib/libvane.so"
printf 'read me, release 1\n' >"$old/opt/t42/share/README"
printf 'the licence, the same in both\n' >"$old/opt/t42/share/LICENSE"
printf 'copying, untouched\n' >"$old/opt/t42/share/COPYING"
ln -s lib/libvane.so.1 "$old/opt/t42/current"
printf 'owned by 1000\n' >"$old/opt/t42/share/owned"
chown 1000:1000 "$old/opt/t42/share/owned"
printf '#!/bin/sh\necho legacy\n' >"$old/opt/t42/legacy/bin/old-tool"
chmod 755 "$old/opt/t42/legacy/bin/old-tool"
head -c 65536 /dev/urandom >"$old/opt/t42/legacy/data/tables/table.bin"
printf 'row\n' >"$old/opt/t42/legacy/data/rows"
ln -s ../bin/old-tool "$old/opt/t42/legacy/data/tool"
ram_entries "$old"
at '2021-03-04 05:06:07' "$old/etc/t42/version" "$old/etc/t42/app.conf" "$old/opt/t42/bin/tool" \
  "$old/etc/t42/release" "$old/opt/t42/bin/helper" "$old/opt/t42/share/LICENSE"
at '2021-03-05 01:02:03' "$old/etc/t42/legacy.conf" "$old/opt/t42/lib/data.bin" \
  "$old/opt/t42/lib/libvane.so.1" "$old/opt/t42/share/README" "$old/opt/t42/share/owned" \
  "$old/opt/t42/legacy/bin/old-tool" "$old/opt/t42/legacy/data/tables/table.bin" \
  "$old/opt/t42/legacy/data/rows" "$old/opt/t42/share/COPYING" "$old/run/t42/ready" \
  "$old/tmp/.keep"

new=$scratch/new
mkdir -p "$new/etc/t42" "$new/opt/t42/bin" "$new/opt/t42/lib" "$new/opt/t42/share" \
  "$new/opt/t42/plugins/net/v2"
printf 'NAME=t42vane-powercut\nVERSION=2\n' >"$new/etc/t42/release"
printf 'version=2\n' >"$new/etc/t42/version"
printf 'mode=verbose\nlevel=3\nextra=1\n' >"$new/etc/t42/app.conf"
printf '#!/bin/sh\necho tool 2\n' >"$new/opt/t42/bin/tool"
chmod 700 "$new/opt/t42/bin/tool"
cp -p "$old/opt/t42/bin/helper" "$new/opt/t42/bin/helper"
head -c $((3 << 20)) /dev/urandom >"$new/opt/t42/lib/data.bin"
printf 'library 2, longer than the first\n' >"$new/opt/t42/lib/libvane.so.2"
ln "$new/opt/t42/lib/libvane.so.2" "$new/opt/t42/lib/libvane.so"
ln -s ../../../etc/t42/version "$new/opt/t42/share/README"
cp -p "$old/opt/t42/share/LICENSE" "$old/opt/t42/share/COPYING" "$new/opt/t42/share/"
ln -s lib/libvane.so.2 "$new/opt/t42/current"
printf 'owned by 0 now\n' >"$new/opt/t42/share/owned"
printf 'plugin\n' >"$new/opt/t42/plugins/net/v2/plugin.so"
chmod 640 "$new/opt/t42/plugins/net/v2/plugin.so"
chown 1000:100 "$new/opt/t42/plugins/net/v2/plugin.so"
ram_entries "$new"
mknod -m 666 "$new/dev/zero" c 1 5
at '2024-06-07 08:09:10' "$new/etc/t42/version" "$new/etc/t42/app.conf" "$new/opt/t42/bin/tool" \
  "$new/etc/t42/release" "$new/opt/t42/bin/helper" "$new/opt/t42/share/LICENSE"
at '2024-06-08 11:12:13' "$new/opt/t42/lib/data.bin" "$new/opt/t42/lib/libvane.so.2" \
  "$new/opt/t42/share/owned" "$new/opt/t42/plugins/net/v2/plugin.so" "$new/run/t42/ready" \
  "$new/tmp/.keep"

# Named entries, never ".", as a vendor packs a release.
tar -C "$old" --numeric-owner -cf "$dest/old.tar" etc opt dev run tmp
tar -C "$new" --numeric-owner -cf "$dest/new.tar" etc opt dev run tmp
