#!/bin/sh
# First stage of the emulated unit, in the initramfs: puts a UBI image on a
# simulated NAND, makes the data volume, mounts UBIFS at the new root and at
# its /data, and hands over to the unit's own init on that root.
setup_tag=T42UNIT
# shellcheck source=SCRIPTDIR/unit-init-common.sh
. /unit-init-common.sh || exit 1
# Nothing is mounted unless this is the unit kernel's first process.
prove_first_process_of_the_unit
mount_kernel_file_systems

# shellcheck disable=SC2046 # one word per module parameter
modprobe nandsim $(cat /nandsim.params) || setup_failed "nandsim"
load_ubifs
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
