#!/bin/sh
# The apply-update cases on the emulated unit: "t42-update apply" (the armhf
# build, at $T42_UPDATE) on the UBIFS root, which is remounted
# read-only before each case. The fixtures come from apply_update_fixtures.sh
# on the host. Run as root, after /tmp is mounted, and only here: the good
# case loads a real kernel module.
#
# usage: apply_update_cases.sh [FIXTURES]   (default /t42unit/apply-update)
#
# Prints one line per case, "T42CHECK PASS apply_update_<case> (<n> s)" or
# "T42CHECK FAIL apply_update_<case>: <why>; <why>... (<n> s)" followed by the
# case's kernel-log lines and standard error, in this order: good,
# module_fails, tampered, foreign, unsigned, wrong_passphrase, and then
# boot_recover: the boot script of t42-update on the idle /. Exit status 0
# when all passed. Each
# case's output stays in /tmp/apply-update/<case>.{err,log}.
# Its mounts stay in a mount namespace of its own (the helper lies beside it).
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
fixtures=${1:-/t42unit/apply-update}
# shellcheck source=/dev/null
. "$fixtures/cases.env"
program=${T42_UPDATE:?the path of t42-update}
out=/tmp/apply-update
mkdir -p "$out"
failed=0

fail() { why="$why${why:+; }$*"; }

# The options of the last record for / in the mount table: "ro" or "rw".
root_mode() { awk '$2 == "/" { mode = substr($4, 1, 2) } END { print mode }' /proc/mounts; }

# Every path on the root file system with its size, modification and change
# times: any file written, made, removed or extracted onto / changes it. The
# mount points (/tmp, /dev...) are listed with the file system mounted there,
# which is not /'s and is left out.
root_state() { # FILE
  find / -xdev -exec stat -c '%d %n %s %Y %Z' {} + |
    awk -v root="$(stat -c %d /)" '$1 == root' >"$1"
}

# The release on /, as a rollback must restore it: every path but the
# install's state folder with its type, mode, owner, and for files their size,
# modification time and content, for symbolic links their target. Change
# times, and folders' sizes and modification times, follow the entries that
# come and go, and are left out.
release_state() { # FILE
  find / -xdev -path /.t42-update -prune -o -exec stat -c '%d|%n|%F|%a|%u|%g|%s|%Y' {} + |
    awk -F'|' -v root="$(stat -c %d /)" '$1 == root {
      if ($3 == "directory") { $7 = ""; $8 = "" }
      print }' OFS='|' >"$1"
  find /etc/t42 /opt/t42 -xdev -type f -exec md5sum {} + >>"$1"
  find /etc/t42 /opt/t42 -xdev -type l -exec ls -l {} + >>"$1"
}

# Each argument occurs in a line of the file, in this order.
in_order() { # FILE TEXT...
  file=$1
  shift
  printf '%s\n' "$@" >"$out/wanted"
  awk 'NR == FNR { text[++n] = $0; next }
       i < n && index($0, text[i + 1]) { i++ }
       END { if (i < n) { print text[i + 1]; exit 1 } }' "$out/wanted" "$file" >"$out/missing" ||
    fail "$(basename "$file") lacks '$(cat "$out/missing")' (in this order)"
}

# Runs the program on PACKAGE.dat and PACKAGE.sig (when there is one), as the
# unit's update script would after downloading them to /tmp. Leaves the
# program's standard error in CASE.err and its kernel-log lines in CASE.log.
run_case() { # CASE PACKAGE EXPECTED-STATUS
  name=$1
  why=
  started=$(date +%s)
  mount -o remount,ro / || fail "cannot remount / read-only before the case"
  rm -f /tmp/update.dat /tmp/update.sig
  cp "$fixtures/$2.dat" /tmp/update.dat
  if [ -f "$fixtures/$2.sig" ]; then cp "$fixtures/$2.sig" /tmp/update.sig; fi
  version_before=$(cat /etc/t42/version 2>/dev/null)
  # Only a refused or failing case must leave / as it was.
  [ "$3" = 0 ] || root_state "$out/$name.before"
  mark="t42-update case $name $$"
  echo "$mark" >/dev/kmsg
  status=0
  "$program" apply /tmp/update.dat /tmp/update.sig >"$out/$name.out" 2>"$out/$name.err" ||
    status=$?
  # The program's records after this case's mark, without their time stamps.
  dmesg | sed -n "/$mark\$/,\$p" |
    sed -n 's/^.*\(t42-update: \)/\1/p' >"$out/$name.log"

  [ "$status" = "$3" ] || fail "exit status $status, expected $3"
  [ "$(root_mode)" = ro ] || fail "/ is not read-only afterwards"
  [ ! -e "$PACKAGE_PATH" ] || fail "$PACKAGE_PATH left behind"
  [ ! -e "$PAYLOAD_PATH" ] || fail "$PAYLOAD_PATH left behind"
  [ ! -s "$out/$name.out" ] || fail "standard output not empty"
  [ "$("$program" status 2>&1)" = idle ] || fail "t42-update status is not idle afterwards"
}

# A refused or failed package changed nothing on /.
expect_nothing_installed() {
  [ ! -e /opt/t42/must-not-appear ] || fail "the package's payload is on /"
  [ "$(cat /etc/t42/version 2>/dev/null)" = "$version_before" ] || fail "/etc/t42/version changed"
  root_state "$out/$name.after"
  diff "$out/$name.before" "$out/$name.after" | sed -n 's/^[-+]\//&/p' | head -n 3 >"$out/changed"
  [ ! -s "$out/changed" ] || fail "files on / changed: $(tr '\n' ' ' <"$out/changed")"
  ! grep -q "/ is read-write" "$out/$name.log" || fail "/ was made writable"
}

expect_refused() {
  [ ! -e /tmp/update.dat ] || fail "the refused package was not deleted"
  ! grep -q updater_t42vane "$out/$name.log" || fail "the unpacker ran"
  in_order "$out/$name.log" "applying /tmp/update.dat" "$1" \
    "refused /tmp/update.dat and deleted it" "update failed, exit status 3"
  expect_nothing_installed
}

# The case's verdict; a failed case shows its kernel-log lines and
# standard error.
report() {
  seconds=$(($(date +%s) - started))
  if [ -z "$why" ]; then
    echo "T42CHECK PASS apply_update_$name ($seconds s)"
  else
    echo "T42CHECK FAIL apply_update_$name: $why ($seconds s)"
    echo "T42LOG apply_update_$name (kernel log, then standard error):"
    sed 's/^/  | /' "$out/$name.log" "$out/$name.err"
    failed=$((failed + 1))
  fi
}

run_case good good 0
for file in etc/t42/version opt/t42/data.bin "${MODULE#/}"; do
  cmp -s "$fixtures/good/$file" "/$file" || fail "/$file does not hold the payload's"
done
grep -q "^$MODULE_NAME " /proc/modules || fail "$MODULE_NAME is not in /proc/modules"
in_order "$out/good.log" "applying /tmp/update.dat" "signature valid (SHA-256)" \
  "updater_t42vane: EVP_OpenFinal OK" "payload of " "/ is read-write" \
  "release installed" "module $MODULE loaded" "release committed" "/ is read-only" \
  "update installed"
report

# A module that does not load: the release comes off again, exactly.
release_state "$out/module_fails.release"
run_case module_fails badmodule 7
release_state "$out/module_fails.after"
diff "$out/module_fails.release" "$out/module_fails.after" | sed -n 's/^[-+][^-+]/&/p' |
  head -n 3 >"$out/changed"
[ ! -s "$out/changed" ] || fail "the rollback left / changed: $(tr '\n' ' ' <"$out/changed")"
in_order "$out/module_fails.log" "signature valid (SHA-256)" "/ is read-write" "release installed" \
  "module /opt/t42/modules/broken.ko failed to load" \
  "release rolled back, the previous release is back" "/ is read-only" \
  "update failed, exit status 7"
report

run_case tampered tampered 3
expect_refused "the signature in /tmp/update.sig is not the vendor's signature of it"
report

run_case foreign foreign 3
expect_refused "the signature in /tmp/update.sig is not the vendor's signature of it"
report

run_case unsigned unsigned 3
expect_refused "no signature in /tmp/update.sig"
report

run_case wrong_passphrase wrongpass 4
expect_nothing_installed
grep -q "Error loading private key" "$out/$name.err" ||
  fail "standard error lacks the unpacker's 'Error loading private key'"
in_order "$out/$name.log" "signature valid (SHA-256)" "no payload from the unpacker" \
  "update failed, exit status 4"
report

# What busybox init runs early at boot: recover on /, which is idle here.
name=boot_recover why='' started=$(date +%s)
status=0
/etc/init.d/S05t42-update-recover start >"$out/boot.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "exit status $status: $(head -n 1 "$out/boot.out")"
[ "$(cat "$out/boot.out")" = "t42-update: nothing to recover: idle" ] ||
  fail "it printed: $(head -n 2 "$out/boot.out")"
[ "$("$program" status 2>&1)" = idle ] || fail "t42-update status is not idle afterwards"
[ "$(root_mode)" = ro ] || fail "/ is not read-only afterwards"
report

[ "$failed" = 0 ]
