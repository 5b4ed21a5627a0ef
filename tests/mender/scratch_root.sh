#!/usr/bin/env bash
# Runs a command chrooted into a scratch root on tmpfs, in a private mount
# namespace, so that the Mender client and the update programs can run
# against "/" without touching the machine's own root, /var/lib/mender or
# /etc/mender. The scratch root sees the machine's /usr through an overlay
# (writes land on tmpfs), has its own /etc, /boot, /proc, /tmp and /data (the
# last two tmpfs mounts of their own, as on the unit, so that / can be
# remounted read-only), and a /dev with null, zero, random and urandom only
# (no kmsg: nothing reaches the machine's kernel log). The script re-executes itself under unshare and
# refuses to mount anything unless it is in a mount namespace of its own.
#
# usage: scratch_root.sh WORK SETUP -- COMMAND...
#   WORK     an empty folder (or one this script used before) for the mounts
#   SETUP    a script run outside the chroot with the root's path as its one
#            argument, before COMMAND: it puts the case's files in place
#   COMMAND  run inside the chroot, as root, with PATH=/usr/sbin:/usr/bin
# Exits with COMMAND's status (1 when the setup failed).
set -euo pipefail

# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/own_mount_namespace.sh"

if (($# < 4)) || [[ $3 != -- ]]; then echo "usage: scratch_root.sh WORK SETUP -- COMMAND..." >&2; exit 2; fi
work=$(realpath -m "$1")
setup=$(realpath "$2")
shift 3
[[ $work != / && $work != /usr* && $work != /etc* ]] || { echo "scratch_root.sh: bad WORK '$work'" >&2; exit 2; }

mkdir -p "$work"
mount -t tmpfs -o mode=755 tmpfs "$work"
root=$work/root
mkdir -p "$root" "$work/usr-upper" "$work/usr-work"
mount -t tmpfs -o mode=755 tmpfs "$root"
mkdir -p "$root"/{usr,etc,tmp,boot,data,proc,dev,root,var/lib,run}
for link in bin sbin lib lib32 lib64 libx32; do
  if [[ -L /$link ]]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr-upper,workdir=$work/usr-work" "$root/usr"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/data"
for dev in null zero random urandom; do
  touch "$root/dev/$dev"
  mount --bind "/dev/$dev" "$root/dev/$dev"
done
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
cp /etc/ld.so.cache "$root/etc/"
cp -a /etc/alternatives "$root/etc/"
if [[ -d /etc/ssl ]]; then cp -a /etc/ssl "$root/etc/"; fi

"$setup" "$root" || exit 1
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root "$@"
