#!/usr/bin/env bash
# shellcheck disable=SC2317 # the table of cases calls the functions defined here
# Runs t42-update apply through its cases (tests/support/apply_case_table.sh,
# the host's rows) on a scratch root: a tmpfs that is / for the program
# (chroot) inside a private mount namespace, so that its remounts of / act on
# that tmpfs alone and the machine's mounts never change. As on the unit, /
# starts read-only and /tmp and /dev are file systems of their own; /dev/kmsg
# is a plain file here, which collects the program's kernel-log lines. No
# module reaches the kernel except a text file, which the kernel refuses.
#
# usage: apply_cases.sh WORK T42UPDATE UNPACKER T42TOOL PUBKEY UNPACKER_PATH
#                       MODULE_LIST PASSPHRASE_SOURCE PACKAGE_PATH PAYLOAD_PATH ACCEPT_SHA1
#   WORK             a scratch folder of the build tree
#   T42UPDATE, UNPACKER, T42TOOL  the built programs
#   the rest         the build settings of t42-update and of the unpacker
# Prints one line per case, "PASS <case> (<n> s)" or "FAIL <case>: <why>;
# <why>... (<n> s)", and last "all cases passed". Exit status 0 when every
# case passed, 1 when one failed, 77 when this machine cannot make the
# scratch root (not root, no mount namespaces).
set -euo pipefail
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$support/check.sh"
check_needs_mount_namespace
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$support/own_mount_namespace.sh"
work=$1 t42update=$2 unpacker=$3 t42tool=$4 pubkey=$5 UNPACKER_PATH=$6 module_list=$7
firmware=$8 package_path=$9 payload_path=${10} ACCEPT_SHA1=${11} REBOOT_PROGRAM=${12}

chroot=$(command -v chroot)
root=$work/root    # the scratch root, a tmpfs in this namespace only
fixtures=$work/cases # keys, packages and releases, on the host
out=$work/outputs  # the cases' outputs
umask 022

# ---- The scratch root ----------------------------------------------------------

if mountpoint -q "$root"; then umount -R "$root"; fi
rm -rf "$fixtures" "$out" "$root"
mkdir -p "$out" "$root"
mount -t tmpfs -o size=64m,mode=0755 t42root "$root"

# shellcheck source=SCRIPTDIR/../support/copy_program.sh
. "$support/copy_program.sh"
copy_program "$root" "$t42update" /usr/sbin/t42-update
copy_program "$root" "$unpacker" "$UNPACKER_PATH"
for tool in sh tar md5sum cp ln chown; do copy_program "$root" "$(command -v "$tool")" "/usr/bin/$tool"; done
ln -s usr/bin "$root/bin"
mkdir -p "$root/tmp" "$root/dev" "$root/srv" "$root$(dirname "$firmware")"

# The firmware image whose digest opens packages, the vendor's key and the
# packages.
head -c 65536 /dev/urandom >"$root$firmware"
"$support/apply_fixtures.sh" "$fixtures" "$root$firmware" "$root$pubkey" "$module_list" \
  "$package_path" "$payload_path" - "$t42tool"
# shellcheck source=/dev/null
. "$fixtures/cases.env"

# The release in place before every case: the files each payload replaces.
mkdir -p "$root/etc/t42" "$root/opt/t42"
printf 'version=old\n' >"$root/etc/t42/version"
head -c 1000 /dev/urandom >"$root/opt/t42/data.bin"

# The reboot program that t42-update runs here, on / of the scratch root: a
# fake, which notes which release it found.
mkdir -p "$root$(dirname "$REBOOT_PROGRAM")"
# shellcheck disable=SC2016 # the fake expands it, when it runs
printf '#!/bin/sh\necho "rebooted $(cat /etc/t42/version)" >/tmp/rebooted\n' >"$root$REBOOT_PROGRAM"
chmod 755 "$root$REBOOT_PROGRAM"
copy_program "$root" "$(command -v cat)" /usr/bin/cat

mount -t tmpfs -o size=16m,mode=1777 t42tmp "$root/tmp"
mount -t tmpfs -o size=64k,mode=0755 t42dev "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
mount -o remount,ro "$root"

# ---- The scratch root as the cases see it ----------------------------------------

apply_side=host
case_prefix=

at() { printf '%s\n' "$root$1"; }

t42() { # ARGS...: t42-update in the scratch root
  env -i PATH=/usr/bin:/bin "$chroot" "$root" /usr/sbin/t42-update "$@"
}

root_rw() { mount -o remount,rw "$root"; }
root_ro() { mount -o remount,ro "$root"; }
root_mode() { findmnt -rn -o OPTIONS --mountpoint "$root" | cut -c1-2; }
clear_tmp() { rm -rf "${root:?}/tmp/"*; }

# Every path below / with its kind, size, mode, owner and link target, and
# every file's digest; /tmp, /dev and the update state not included.
snapshot() { # FILE
  (cd "$root" && {
    find . \( -path ./tmp -o -path ./dev -o -path ./.t42-update \) -prune -o \
      -printf '%p %y %s %m %U:%G %l\n'
    find . \( -path ./tmp -o -path ./dev -o -path ./.t42-update \) -prune -o \
      -type f -exec md5sum {} +
  } | LC_ALL=C sort) >"$1"
}
release_state() { snapshot "$1"; }
write_state() { snapshot "$1"; }

log_start() { : >"$root/dev/kmsg"; }
log_end() { cp "$root/dev/kmsg" "$1"; }

# ---- The cases -------------------------------------------------------------------

# shellcheck source=SCRIPTDIR/../support/apply_case_table.sh
. "$support/apply_case_table.sh"
run_apply_cases
check_summary "all cases passed"
