# shellcheck shell=sh
# Sourced first by both initramfs inits (initramfs-init.sh of the main run,
# boot-initramfs-init.sh of the boot cases), from /initramfs-common.sh beside
# them: the proof that this is the emulated unit's first process, its mounts
# of /proc, /sys and /dev, and the UBI and UBIFS modules. The init sets
# setup_tag (the word its console lines begin with) before it sources this.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

setup_failed() {
  echo "${setup_tag:?} SETUP FAILED: $*"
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

# UBI, then UBIFS, which asks for its compressors when it starts.
load_ubifs() {
  modprobe ubi || setup_failed "ubi"
  for module in deflate zstd ubifs; do
    modprobe "$module" || setup_failed "$module"
  done
}
