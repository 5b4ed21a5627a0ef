#!/usr/bin/env bash
# Runs t42-update apply through its cases on a scratch root: a tmpfs that is /
# for the program (chroot) inside a private mount namespace, so that its
# remounts of / act on that tmpfs alone and the machine's mounts never change.
# As on the unit, / starts read-only and /tmp and /dev are file systems of
# their own; /dev/kmsg is a plain file here, which collects the program's
# kernel-log lines. No module reaches the kernel except a text file, which
# the kernel refuses.
#
# usage: apply_cases.sh WORK T42UPDATE UNPACKER T42TOOL PUBKEY UNPACKER_PATH
#                       MODULE_LIST PASSPHRASE_SOURCE PACKAGE_PATH PAYLOAD_PATH ACCEPT_SHA1
#   WORK             a scratch folder of the build tree
#   T42UPDATE, UNPACKER, T42TOOL  the built programs
#   the rest         the build settings of t42-update and of the unpacker
# Exit status 0 when every case passed, 1 when one failed, 77 when this
# machine cannot make the scratch root (not root, no mount namespaces).
set -euo pipefail

if ((EUID != 0)) || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: needs root and private mount namespaces"
  exit 77
fi
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/own_mount_namespace.sh"
work=$1 t42update=$2 unpacker=$3 t42tool=$4 pubkey=$5 unpacker_path=$6 manifest=$7
firmware=$8 package_path=$9 payload_path=${10} accept_sha1=${11}

chroot=$(command -v chroot)
root=$work/root   # the scratch root, a tmpfs in this namespace only
files=$work/cases # keys, payloads, packages and outputs, on the host
umask 022

# ---- The scratch root ----------------------------------------------------------

if mountpoint -q "$root"; then umount -R "$root"; fi
rm -rf "$files" "$root"
mkdir -p "$files" "$root"
mount -t tmpfs -o size=64m,mode=0755 t42root "$root"

# shellcheck source=SCRIPTDIR/../support/copy_program.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/copy_program.sh"
copy_program "$root" "$t42update" /usr/sbin/t42-update
copy_program "$root" "$unpacker" "$unpacker_path"
for tool in sh tar md5sum cp ln chown; do copy_program "$root" "$(command -v "$tool")" "/usr/bin/$tool"; done
ln -s usr/bin "$root/bin"
mkdir -p "$root/tmp" "$root/dev" "$root/srv" "$root$(dirname "$pubkey")" "$root$(dirname "$firmware")"

# The firmware image whose digest opens packages, and the vendor's key pair.
head -c 65536 /dev/urandom >"$root$firmware"
for key in vendor other; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$files/$key.pem" 2>/dev/null
done
openssl pkey -in "$files/vendor.pem" -pubout -out "$root$pubkey"

# The release in place before every case: the files each payload replaces.
mkdir -p "$root/etc/t42" "$root/opt/t42"
printf 'version=old\n' >"$root/etc/t42/version"
head -c 1000 /dev/urandom >"$root/opt/t42/data.bin"

mount -t tmpfs -o size=16m,mode=1777 t42tmp "$root/tmp"
mount -t tmpfs -o size=64k,mode=0755 t42dev "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
mount -o remount,ro "$root"

# ---- Packages ----------------------------------------------------------------------

# A payload archive: /etc/t42/version, /opt/t42/data.bin and, when given, a
# module list.
make_payload() { # NAME [MODULE-LIST-TEXT]
  local dir=$files/$1
  mkdir -p "$dir/etc/t42" "$dir/opt/t42"
  printf 'version=%s\n' "$1" >"$dir/etc/t42/version"
  head -c 300007 /dev/urandom >"$dir/opt/t42/data.bin"
  printf 'this is not a kernel module\n' >"$dir/opt/t42/not-a-module.ko"
  if (($# > 1)); then printf '%s' "$2" >"$dir${manifest}"; fi
  tar -C "$dir" --owner=0 --group=0 -cf "$files/$1.tar" etc opt
}

pack() { # NAME PAYLOAD [t42tool pack options]: NAME.dat, signed by the vendor as NAME.sig
  "$t42tool" pack --payload "$2" --out "$files/$1.dat" "${@:3}" >/dev/null
  "$t42tool" sign --digest sha256 --key "$files/vendor.pem" --in "$files/$1.dat" \
    --out "$files/$1.sig"
}

make_payload good $'# this update loads no module\n'
pack good "$files/good.tar" --firmware "$root$firmware"
make_payload module "/opt/t42/not-a-module.ko"$'\n'
pack module "$files/module.tar" --firmware "$root$firmware"
pack wrongpass "$files/good.tar" --passphrase "not the firmware's digest"
cp "$files/good.dat" "$files/tampered.dat"
cp "$files/good.sig" "$files/tampered.sig"
printf '\x5a' | dd of="$files/tampered.dat" bs=1 seek=40000 conv=notrunc status=none
cp "$files/good.dat" "$files/foreign.dat"
"$t42tool" sign --digest sha256 --key "$files/other.pem" --in "$files/foreign.dat" \
  --out "$files/foreign.sig"
cp "$files/good.dat" "$files/sha1.dat"
"$t42tool" sign --key "$files/vendor.pem" --in "$files/sha1.dat" --out "$files/sha1.sig"
# A payload that is not this run's: it must never be installed.
make_payload planted
touch "$files/planted/etc/t42/planted-marker"
tar -C "$files/planted" -cf "$files/planted.tar" etc opt

# ---- Checks --------------------------------------------------------------------------

failures=0
fail() {
  printf 'FAIL %s: %s\n' "$case" "$*"
  failures=$((failures + 1))
}

# Every path below / with its kind, size, mode, owner, link target and
# content; /tmp, /dev and the update state not included.
snapshot() {
  (cd "$root" && find . \( -path ./tmp -o -path ./dev -o -path ./.t42-update \) -prune -o \
    -printf '%p %y %s %m %U:%G %l ' -exec sh -c '[ -f "$1" ] && ! [ -L "$1" ] && md5sum <"$1" || echo' _ {} \; |
    LC_ALL=C sort)
}

root_options() { findmnt -rn -o OPTIONS --mountpoint "$root"; }

# Each TEXT occurs in a line of FILE, in this order.
expect_in_order() { # FILE TEXT...
  local file=$1 line n=0
  local -a wanted=("${@:2}")
  while IFS= read -r line; do
    if ((n < ${#wanted[@]})) && [[ $line == *"${wanted[n]}"* ]]; then n=$((n + 1)); fi
  done <"$file"
  ((n == ${#wanted[@]})) || fail "$(basename "$file") lacks '${wanted[n]}' (in this order)"
}

t42() { # ARGS...: t42-update in the scratch root
  env -i PATH=/usr/bin:/bin "$chroot" "$root" /usr/sbin/t42-update "$@"
}

# Runs apply in the scratch root on PACKAGE.dat and PACKAGE.sig (when there is
# one), downloaded to /tmp as the unit's update script would. Outputs go to
# CASE.out, CASE.err and CASE.kmsg.
run_case() { # CASE PACKAGE EXPECTED-STATUS [apply options]
  case=$1
  rm -rf "${root:?}/tmp/"*
  : >"$root/dev/kmsg"
  cp "$files/$2.dat" "$root/tmp/update.dat"
  if [[ -f $files/$2.sig ]]; then cp "$files/$2.sig" "$root/tmp/update.sig"; fi
  before=$(snapshot)
  local status=0
  t42 apply "${@:4}" /tmp/update.dat /tmp/update.sig >"$files/$1.out" 2>"$files/$1.err" ||
    status=$?
  cp "$root/dev/kmsg" "$files/$1.kmsg"

  ((status == $3)) || fail "exit status $status, expected $3: $(tail -n 3 "$files/$1.err")"
  [[ ! -s $files/$1.out ]] || fail "standard output not empty"
  # Standard error holds every line, the kernel log the steps among them.
  local -a steps
  mapfile -t steps <"$files/$1.kmsg"
  expect_in_order "$files/$1.err" "${steps[@]}"
  [[ ! -e $root$package_path ]] || fail "$package_path left behind"
  [[ ! -e $root$payload_path ]] || fail "$payload_path left behind"
  expect_read_only
}

expect_read_only() {
  [[ $(root_options) == ro,* ]] || fail "/ is not read-only afterwards: $(root_options)"
}

expect_unchanged() {
  [[ $(snapshot) == "$before" ]] || fail "/ changed: $(diff <(echo "$before") <(snapshot) | head)"
}

expect_state() { # WORD
  local state
  state=$(t42 status 2>&1) || true
  [[ $state == "$1" ]] || fail "state '$state', expected '$1'"
}

expect_installed() { # NAME: the payload's files are on / with their contents
  local file
  for file in etc/t42/version opt/t42/data.bin; do
    cmp -s "$files/$1/$file" "$root/$file" || fail "/$file does not hold the payload's"
  done
}

expect_refused() { # the refusal, and nothing else done
  [[ ! -e $root/tmp/update.dat ]] || fail "the refused package was not deleted"
  ! grep -q 'updater_t42vane' "$files/$case.kmsg" || fail "the unpacker ran"
  expect_in_order "$files/$case.kmsg" "refused /tmp/update.dat and deleted it" \
    "update failed, exit status 3"
  expect_unchanged
  expect_state idle
}

# Swaps the unpacker for a script (or back, with no argument).
fake_unpacker() { # [SCRIPT]
  mount -o remount,rw "$root"
  if (($#)); then
    mv "$root$unpacker_path" "$root$unpacker_path.real"
    printf '#!/bin/sh\n%s\n' "$1" >"$root$unpacker_path"
    chmod 755 "$root$unpacker_path"
  else
    mv "$root$unpacker_path.real" "$root$unpacker_path"
  fi
  mount -o remount,ro "$root"
}

# ---- Cases ---------------------------------------------------------------------------

run_case good good 0
expect_installed good
expect_state idle
# Downloaded to the unpacker's file system and root's own: moved, not copied.
[[ ! -e $root/tmp/update.dat ]] || fail "the downloaded package was copied, not moved"
# The kernel keeps 10 lines in 5 seconds from one writer (unless told
# otherwise): the steps of a run stay within that.
diff - "$files/good.kmsg" <<KMSG || fail "unexpected kernel log"
t42-update: applying /tmp/update.dat
t42-update: signature valid (SHA-256)
t42-update: updater_t42vane: EVP_OpenFinal OK with 0 bytes
t42-update: payload of $(stat -c %s "$files/good.tar") bytes at $payload_path
t42-update: / is read-write
t42-update: release installed
t42-update: release committed
t42-update: / is read-only
t42-update: update installed
KMSG
expect_in_order "$files/good.err" "moved /tmp/update.dat to $package_path" \
  "updater_t42vane: Found magic T4V" "updater_t42vane: Private key loaded OK" \
  "updater_t42vane: EVP_OpenFinal OK"

# A module that the kernel refuses: the release is rolled back exactly.
run_case module module 7
expect_unchanged
expect_state idle
expect_in_order "$files/module.kmsg" "release installed" \
  "module /opt/t42/not-a-module.ko failed to load" "release rolled back" "/ is read-only" \
  "update failed, exit status 7"
grep -q '^init_module: ' "$files/module.err" || fail "no init_module line on standard error"

# --no-commit leaves the release for a fleet manager; a second apply is
# refused until it is rolled back, which restores the release before it.
run_case nocommit good 0 --no-commit
expect_installed good
expect_state uncommitted
saved_before=$before
run_case second good 9
expect_unchanged
grep -q "refused: / holds an uncommitted release" "$files/second.kmsg" || fail "no reason given"
case=rollback
t42 rollback 2>"$files/rollback.err" || fail "rollback failed: $(cat "$files/rollback.err")"
[[ $(snapshot) == "$saved_before" ]] || fail "rollback did not restore the release before it"
expect_state idle
expect_read_only
status=0
t42 rollback 2>/dev/null || status=$?
((status == 12)) || fail "a rollback with nothing to roll back: exit status $status, expected 12"

run_case tampered tampered 3
grep -qx "t42-update: the signature in /tmp/update.sig is not the vendor's signature of it" \
  "$files/tampered.kmsg" || fail "no reason for the refusal"
expect_refused

run_case foreign foreign 3
grep -q "is not the vendor's signature" "$files/foreign.kmsg" || fail "no reason for the refusal"
expect_refused

# A SHA-1 signature counts only in a build that accepts SHA-1.
if [[ $accept_sha1 == ON ]]; then
  run_case sha1 sha1 0
else
  run_case sha1 sha1 3
  expect_refused
fi

cp "$files/good.dat" "$files/unsigned.dat"
run_case unsigned unsigned 3
grep -qx "t42-update: no signature in /tmp/update.sig" "$files/unsigned.kmsg" ||
  fail "no reason for the refusal"
expect_refused

# The unpacker fails (wrong passphrase): nothing reaches /.
run_case wrongpass wrongpass 4
expect_unchanged
expect_state idle
expect_in_order "$files/wrongpass.kmsg" "signature valid" \
  "updater_t42vane: Error loading private key" "no payload from the unpacker" \
  "update failed, exit status 4"

# Payloads that this run of the unpacker did not vouch for: one left from an
# earlier run behind a failure line; one behind a success line that a local
# user planted as a symbolic link, a hard link, or a file of their own.
plant() { # HOW: what the fake unpacker does at the payload path
  local ok="echo 'EVP_OpenFinal OK with 0 bytes'"
  case $1 in
    stale) echo "cp /srv/planted.tar $payload_path; echo 'Error opening input file'" ;;
    symlink) echo "ln -s /srv/planted.tar $payload_path; $ok" ;;
    hardlink) echo "cp /srv/planted.tar /tmp/planted.tar; ln /tmp/planted.tar $payload_path; $ok" ;;
    owner) echo "cp /srv/planted.tar $payload_path; chown 65534 $payload_path; $ok" ;;
  esac
}
mount -o remount,rw "$root"
cp "$files/planted.tar" "$root/srv/planted.tar"
mount -o remount,ro "$root"
for how in stale symlink hardlink owner; do
  fake_unpacker "$(plant "$how")"
  run_case "planted-$how" good 4
  expect_unchanged
  expect_state idle
  [[ ! -e $root/etc/t42/planted-marker ]] || fail "the planted payload was installed"
  fake_unpacker
done

# A package on another file system than the unpacker's is copied, and left.
case=copied
rm -rf "${root:?}/tmp/"*
mount -o remount,rw "$root"
cp "$files/good.dat" "$root/srv/update.dat"
cp "$files/good.sig" "$root/srv/update.sig"
mount -o remount,ro "$root"
status=0
t42 apply --no-commit /srv/update.dat /srv/update.sig 2>"$files/copied.err" || status=$?
((status == 0)) || fail "exit status $status: $(tail -n 3 "$files/copied.err")"
grep -q "copied /srv/update.dat to $package_path" "$files/copied.err" || fail "not copied"
[[ -e $root/srv/update.dat ]] || fail "the package on the other file system was removed"
t42 rollback 2>/dev/null || fail "rollback failed"

# The package given is the unpacker's own file, under another name.
case=same-file
rm -rf "${root:?}/tmp/"*
cp "$files/good.dat" "$root$package_path"
ln "$root$package_path" "$root/tmp/update.dat"
status=0
t42 apply /tmp/update.dat /srv/update.sig 2>"$files/same-file.err" || status=$?
((status == 1)) || fail "exit status $status, expected 1"
cmp -s "$files/good.dat" "$root$package_path" || fail "the package at $package_path was touched"
rm -f "$root$package_path"

# / cannot go back to read-only while a file on it is open for writing; the
# update is in place and committed all the same.
mount -o remount,rw "$root"
exec 9>>"$root/srv/busy"
case=busy
rm -rf "${root:?}/tmp/"*
: >"$root/dev/kmsg"
cp "$files/good.dat" "$root/tmp/update.dat"
cp "$files/good.sig" "$root/tmp/update.sig"
status=0
t42 apply /tmp/update.dat /tmp/update.sig 2>"$files/busy.err" || status=$?
((status == 8)) || fail "exit status $status, expected 8"
expect_installed good
expect_in_order "$root/dev/kmsg" "release committed" \
  "cannot remount / read-only, it stays writable: Device or resource busy; restart the services whose programs the update replaced, or reboot the unit" \
  "update failed, exit status 8"
exec 9>&-
mount -o remount,ro "$root"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all cases passed"
