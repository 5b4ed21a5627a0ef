#!/bin/sh
# First stage of the emulated unit in the boot cases (boot_cases.sh), in the
# initramfs: the persistent flash (t42flash, over qemu's file-backed
# ivshmem memory), UBI attached to it as it stands, the root volume's UBIFS
# mounted read-only, and the root's own init. Unlike the main run's
# initramfs it writes nothing to the flash: whatever the boots before left
# there is what this boot finds. It unmounts what it mounted, so that the
# root's init mounts /proc, /sys and /dev itself, as a unit's does.
setup_tag=T42BOOT
# shellcheck source=SCRIPTDIR/unit-init-common.sh
. /unit-init-common.sh || exit 1
# Nothing is mounted unless this is the unit kernel's first process.
prove_first_process_of_the_unit
mount_kernel_file_systems

modprobe t42flash || setup_failed "t42flash"
mtd=
for name in /sys/class/mtd/mtd*/name; do
  [ "$(cat "$name" 2>/dev/null)" = t42flash ] && mtd=${name%/name} && break
done
[ -n "$mtd" ] || setup_failed "no t42flash MTD device (is qemu's ivshmem-plain device there?)"
load_ubifs
ubiattach -m "${mtd##*/mtd}" -d 0 >/dev/null || setup_failed "ubiattach"
mkdir -p /newroot
mount -t ubifs -o ro ubi0:rootfs /newroot || setup_failed "mount ubi0:rootfs"
echo "T42BOOT FLASH $(cat "$mtd/size") bytes, erase blocks $(cat "$mtd/erasesize")," \
  "UBI $(cat /sys/class/ubi/ubi0/total_eraseblocks) blocks, $(cat /sys/class/ubi/ubi0/bad_peb_count) bad"
# What UBIFS said when it mounted: a journal cut by a power cut is
# recovered (at once, or when / is first mounted read-write).
# Read and cleared, so that the root's init, which shows the recovery lines
# of its read-write mount, shows these no second time.
dmesg -c | sed -n 's/^.*\(UBIFS.*recover.*\)$/T42BOOT \1/p'

umount /sys /proc /dev || setup_failed "unmounting the initramfs's mounts"
exec switch_root /newroot /sbin/init
