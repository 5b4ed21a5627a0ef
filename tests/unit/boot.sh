# shellcheck shell=bash
# Boots the unit: qemu-system-arm with the sysroot's kernel and the
# initramfs, its console into build/unit/console.log, at most
# $guest_timeout seconds. Sourced by run.sh; uses lib.sh's step and paths,
# packages.sh's kernel_version and run.sh's guest_timeout.
# shellcheck disable=SC2154 # lib.sh, packages.sh and run.sh set the variables it uses

boot() {
  step "booting the unit (at most ${guest_timeout}s)"
  local status=0
  timeout --kill-after=10 "$guest_timeout" \
    qemu-system-arm -M virt -m 512 -smp 1 -nic none -nographic -no-reboot \
      -kernel "$sysroot/boot/vmlinuz-$kernel_version" -initrd "$work/initramfs.cpio" \
      -append "console=ttyAMA0 quiet panic=-1 log_buf_len=4M t42unit" \
      </dev/null >"$console" 2>&1 || status=$?
  ((status != 124 && status != 137)) || step "the guest did not finish within ${guest_timeout}s"
}
