#!/bin/sh
# First stage of the emulated unit in the boot cases (boot_cases.sh), in the
# initramfs: the persistent flash (t42flash, over qemu's file-backed
# ivshmem memory), UBI attached to it as it stands, the root volume's UBIFS
# mounted read-only, and the root's own init. Unlike the main run's
# initramfs it writes nothing to the flash: whatever the boots before left
# there is what this boot finds. It unmounts what it mounted, so that the
# root's init mounts /proc, /sys and /dev itself, as a unit's does.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

setup_failed() {
  echo "T42BOOT SETUP FAILED: $*"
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

modprobe t42flash || setup_failed "t42flash"
mtd=
for name in /sys/class/mtd/mtd*/name; do
  [ "$(cat "$name" 2>/dev/null)" = t42flash ] && mtd=${name%/name} && break
done
[ -n "$mtd" ] || setup_failed "no t42flash MTD device (is qemu's ivshmem-plain device there?)"
modprobe ubi || setup_failed "ubi"
# UBIFS asks for its compressors when it starts.
for module in deflate zstd ubifs; do
  modprobe "$module" || setup_failed "$module"
done
ubiattach -m "${mtd##*/mtd}" -d 0 >/dev/null || setup_failed "ubiattach"
mkdir -p /newroot
mount -t ubifs -o ro ubi0:rootfs /newroot || setup_failed "mount ubi0:rootfs"
echo "T42BOOT FLASH $(cat "$mtd/size") bytes, erase blocks $(cat "$mtd/erasesize")," \
  "UBI $(cat /sys/class/ubi/ubi0/total_eraseblocks) blocks, $(cat /sys/class/ubi/ubi0/bad_peb_count) bad"
# What UBIFS said when it mounted: a journal cut by a power cut is
# recovered (at once, or when / is first mounted read-write).
dmesg | sed -n 's/^.*\(UBIFS.*recover.*\)$/T42BOOT \1/p'

umount /sys /proc /dev || setup_failed "unmounting the initramfs's mounts"
exec switch_root /newroot /sbin/init
