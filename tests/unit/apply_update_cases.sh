#!/bin/sh
# shellcheck disable=SC2317 # the table of cases calls the functions defined here
# The apply-update cases on the emulated unit: "t42-update apply" (the armhf
# build, at $T42_UPDATE) on the UBIFS root, which is remounted read-only
# before each case, through the unit's rows of apply_case_table.sh. The
# fixtures come from tests/support/apply_fixtures.sh on the host. Run as
# root, after /tmp is mounted, and only here: the good case loads a real
# kernel module.
#
# usage: apply_update_cases.sh [FIXTURES]   (default /t42unit/apply-update)
#
# Prints one line per case, "T42CHECK PASS apply_update_<case> (<n> s)" or
# "T42CHECK FAIL apply_update_<case>: <why>; <why>... (<n> s)" followed by the
# case's kernel-log lines and standard error, in this order: good,
# module_fails, tampered, foreign, unsigned, wrong_passphrase, and then
# boot_recover: the boot script of t42-update on the idle /. Exit status 0
# when all passed. Each case's output stays in
# /tmp/apply-update/<case>.{out,err,log}.
# Its mounts stay in a mount namespace of its own; the helpers, the harness
# and the table of cases lie beside it.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "$0")/check.sh"
check_tag=T42CHECK
fixtures=${1:-/t42unit/apply-update}
# shellcheck source=/dev/null
. "$fixtures/cases.env"
program=${T42_UPDATE:?the path of t42-update}
out=/tmp/apply-update
mkdir -p "$out"

apply_side=unit
case_prefix=apply_update_

at() { printf '%s\n' "$1"; }
t42() { "$program" "$@"; }
root_rw() { mount -o remount,rw /; }
root_ro() { mount -o remount,ro /; }
# The options of the last record for / in the mount table: "ro" or "rw".
root_mode() { awk '$2 == "/" { mode = substr($4, 1, 2) } END { print mode }' /proc/mounts; }
clear_tmp() { rm -f /tmp/update.dat /tmp/update.sig; }

# The release on /, as a rollback must restore it: every path but the
# install's state folder with its type, mode, owner, and for files their size,
# modification time and content, for symbolic links their target. Change
# times, and folders' sizes and modification times, follow the entries that
# come and go, and are left out. Sorted: the order of a folder's entries may
# change with them.
release_state() { # FILE
  {
    find / -xdev -path /.t42-update -prune -o -exec stat -c '%d|%n|%F|%a|%u|%g|%s|%Y' {} + |
      awk -F'|' -v root="$(stat -c %d /)" '$1 == root {
        if ($3 == "directory") { $7 = ""; $8 = "" }
        print }' OFS='|'
    find /etc/t42 /opt/t42 -xdev -type f -exec md5sum {} + 2>/dev/null
    find /etc/t42 /opt/t42 -xdev -type l -exec ls -l {} + 2>/dev/null
  } | sort >"$1"
}

# Every path on the root file system with its size, modification and change
# times: any file written, made, removed or extracted onto / changes it. The
# mount points (/tmp, /dev...) are listed with the file system mounted there,
# which is not /'s and is left out.
write_state() { # FILE
  find / -xdev -exec stat -c '%d %n %s %Y %Z' {} + |
    awk -v root="$(stat -c %d /)" '$1 == root' | sort >"$1"
}

# The program's records after this run's mark, without their time stamps.
log_start() {
  mark="t42-update case $name $$"
  echo "$mark" >/dev/kmsg
}
log_end() { # FILE
  dmesg | sed -n "/$mark\$/,\$p" | sed -n 's/^.*\(t42-update: \)/\1/p' >"$1"
}

# shellcheck source=SCRIPTDIR/../support/apply_case_table.sh
. "$(dirname "$0")/apply_case_table.sh"
run_apply_cases
check_exit
