# shellcheck shell=sh
# Sourced first by the emulated unit's inits: both initramfs inits
# (initramfs-init.sh of the main run, boot-initramfs-init.sh of the boot
# cases, from /unit-init-common.sh) and the boot cases' root init
# (boot-init.sh, from /t42boot/unit-init-common.sh). It holds the proof that
# this is the unit kernel's first process, the mounts of /proc, /sys and
# /dev, and the UBI and UBIFS modules, as functions that each init calls
# itself; sourcing it runs nothing. The init sets setup_tag (the word its
# console lines begin with) before it sources this.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

setup_failed() {
  echo "${setup_tag:?} SETUP FAILED: $*"
  poweroff -f
  exit 1
}

# The proof that must come before any mount: this is the kernel's first
# process, started before any file system is mounted, which has no other
# mount namespace to leave. It proves instead that it is that process (PID
# 1, no /proc yet) of a kernel booted for the unit ("t42unit" on its command
# line), and stops otherwise, having mounted nothing but /proc to read that
# line. A copy started by hand on a build machine stops at the first test.
prove_first_process_of_the_unit() {
  if [ "$$" != 1 ] || [ -e /proc/self ]; then
    echo "init: not the first process of the emulated unit's kernel; refusing to mount" >&2
    exit 1
  fi
  mount -t proc proc /proc
  grep -qw t42unit /proc/cmdline || setup_failed "not booted for the emulated unit"
}

# /sys and /dev, once the proof holds.
mount_kernel_file_systems() {
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
}

# UBI, then UBIFS, which asks for its compressors when it starts.
load_ubifs() {
  modprobe ubi || setup_failed "ubi"
  for module in deflate zstd ubifs; do
    modprobe "$module" || setup_failed "$module"
  done
}
