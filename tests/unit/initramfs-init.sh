#!/bin/sh
# First stage of the emulated unit, in the initramfs: puts a UBI image on a
# simulated NAND, makes the data volume, mounts UBIFS at the new root and at
# its /data, and hands over to the unit's own init on that root.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

setup_failed() {
  echo "T42UNIT SETUP FAILED: $*"
  poweroff -f
  exit 1
}

# The kernel's first process, started before any file system is mounted,
# has no other mount namespace to leave: it proves instead that it is that
# process (PID 1, no /proc yet) of a kernel booted for the unit ("t42unit" on
# its command line), and mounts nothing otherwise. A copy started by hand on
# a build machine stops here.
if [ "$$" != 1 ] || [ -e /proc/self ]; then
  echo "init: not the first process of the emulated unit's kernel; refusing to mount" >&2
  exit 1
fi
mount -t proc proc /proc
grep -qw t42unit /proc/cmdline || setup_failed "not booted for the emulated unit"
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# shellcheck disable=SC2046 # one word per module parameter
modprobe nandsim $(cat /nandsim.params) || setup_failed "nandsim"
modprobe ubi || setup_failed "ubi"
# UBIFS asks for its compressors when it starts.
for module in deflate zstd ubifs; do
  modprobe "$module" || setup_failed "$module"
done
[ -c /dev/mtd0 ] || setup_failed "no /dev/mtd0"
echo "T42UNIT NAND $(cat /sys/class/mtd/mtd0/name): $(cat /sys/class/mtd/mtd0/size) bytes," \
  "pages $(cat /sys/class/mtd/mtd0/writesize), subpages $(cat /sys/class/mtd/mtd0/subpagesize)," \
  "erase blocks $(cat /sys/class/mtd/mtd0/erasesize)"

ubiformat /dev/mtd0 -y -q -f /rootfs.ubi || setup_failed "ubiformat"
rm /rootfs.ubi
ubiattach -m 0 -d 0 >/dev/null || setup_failed "ubiattach"
ubimkvol /dev/ubi0 -N data -m >/dev/null || setup_failed "ubimkvol data"

mkdir -p /newroot
mount -t ubifs ubi0:rootfs /newroot || setup_failed "mount ubi0:rootfs"
mount -t ubifs ubi0:data /newroot/data || setup_failed "mount ubi0:data"

for fs in dev proc sys; do
  mount --move "/$fs" "/newroot/$fs" || setup_failed "move /$fs"
done
exec switch_root /newroot /t42unit/init
