#!/usr/bin/env bash
# Runs t42-apply-update through its cases on a scratch root: a tmpfs that is
# / for the program (chroot) inside a private mount namespace, so that its
# remounts of / act on that tmpfs alone and the machine's mounts never change.
# As on the unit, / starts read-only and /tmp and /dev are file systems of
# their own; /dev/kmsg is a plain file here, which collects the program's
# kernel-log lines. No module reaches the kernel except a text file, which
# the kernel refuses.
#
# usage: apply_update_cases.sh WORK PASSPHRASE_SOURCE PACKAGE_PATH PAYLOAD_PATH
#   WORK  the folder of example.BuildsAgainstAnInstall: prefix/ (the installed
#         project) and build/ (t42-apply-update, built with its defaults)
#   the rest: the unpacker's build settings
# Exit status 0 when every case passed, 1 when one failed, 77 when this
# machine cannot make the scratch root (not root, no mount namespaces).
set -euo pipefail

if [[ ${1:-} != --in-namespace ]]; then
  if ((EUID != 0)) || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: needs root and private mount namespaces"
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --in-namespace "$@"
fi
shift
work=$1 firmware=$2 package_path=$3 payload_path=$4
t42tool=$work/prefix/bin/t42tool
chroot=$(command -v chroot)
root=$work/root   # the scratch root, a tmpfs in this namespace only
files=$work/cases # keys, payloads, packages and outputs, on the host
# The example's own defaults.
pubkey=/etc/t42/vendor-pubkey.pem
manifest=/etc/t42/update-modules
umask 022

# ---- The scratch root ----------------------------------------------------------

rm -rf "$files"
mkdir -p "$files" "$root"
mount -t tmpfs -o size=64m,mode=0755 t42root "$root"

# Copies a program and the libraries it needs into the scratch root.
install_program() { # FILE PATH-IN-ROOT
  mkdir -p "$root$(dirname "$2")"
  cp -L "$1" "$root$2"
  local lib
  for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
    [[ -e $root$lib ]] || { mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"; }
  done
}
install_program "$work/build/t42-apply-update" /usr/bin/t42-apply-update
install_program "$work/prefix/bin/updater_t42vane" /usr/bin/updater_t42vane
for tool in sh tar md5sum; do install_program "$(command -v "$tool")" "/usr/bin/$tool"; done
ln -s usr/bin "$root/bin"
mkdir -p "$root/tmp" "$root/dev" "$root$(dirname "$pubkey")" "$root$(dirname "$firmware")"

# The firmware image whose digest opens packages, and the vendor's key pair.
head -c 65536 /dev/urandom >"$root$firmware"
for key in vendor other; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$files/$key.pem" 2>/dev/null
done
openssl pkey -in "$files/vendor.pem" -pubout -out "$root$pubkey"

mount -t tmpfs -o size=16m,mode=1777 t42tmp "$root/tmp"
mount -t tmpfs -o size=64k,mode=0755 t42dev "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
mount -o remount,ro "$root"

# ---- Packages ----------------------------------------------------------------------

# A payload archive: /etc/t42/version, /opt/t42/data.bin and, when given, a
# manifest. Entries are named (not "."), so extracting leaves /'s own mode alone.
make_payload() { # NAME [MANIFEST-TEXT]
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
  "$t42tool" sign --key "$files/vendor.pem" --in "$files/$1.dat" --out "$files/$1.sig"
}

make_payload good $'# this update loads no module\n'
pack good "$files/good.tar" --firmware "$root$firmware"
make_payload module "/opt/t42/not-a-module.ko"$'\n'
pack module "$files/module.tar" --firmware "$root$firmware"
make_payload plain
pack plain "$files/plain.tar" --firmware "$root$firmware"
head -c 70000 /dev/urandom >"$files/noise.bin"
pack noise "$files/noise.bin" --firmware "$root$firmware"
pack wrongpass "$files/good.tar" --passphrase "not the firmware's digest"
cp "$files/good.dat" "$files/tampered.dat"
cp "$files/good.sig" "$files/tampered.sig"
printf '\x5a' | dd of="$files/tampered.dat" bs=1 seek=40000 conv=notrunc status=none
cp "$files/good.dat" "$files/foreign.dat"
"$t42tool" sign --key "$files/other.pem" --in "$files/foreign.dat" --out "$files/foreign.sig"
# A payload from an earlier run, which must not pass for a new one.
make_payload stale
touch "$files/stale/etc/t42/stale-marker"
tar -C "$files/stale" -cf "$files/stale.tar" etc opt

# ---- Checks --------------------------------------------------------------------------

failures=0
fail() {
  printf 'FAIL %s: %s\n' "$case" "$*"
  failures=$((failures + 1))
}

# Every path below / with its kind, size and mode; /tmp and /dev not included.
snapshot() {
  (cd "$root" && find . \( -path ./tmp -o -path ./dev \) -prune -o -printf '%p %y %s %m\n' |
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

# Runs the program in the scratch root on PACKAGE.dat and PACKAGE.sig (when
# there is one), as the unit's update script would after downloading them to
# /tmp; with STALE, that file lies at the payload path beforehand. Outputs go
# to CASE.out, CASE.err and CASE.kmsg.
run_case() { # CASE PACKAGE EXPECTED-STATUS [STALE]
  case=$1
  rm -rf "${root:?}/tmp/"*
  : >"$root/dev/kmsg"
  cp "$files/$2.dat" "$root/tmp/update.dat"
  if [[ -f $files/$2.sig ]]; then cp "$files/$2.sig" "$root/tmp/update.sig"; fi
  if (($# > 3)); then cp "$4" "$root$payload_path"; fi
  before=$(snapshot)
  local status=0
  env -i PATH=/usr/bin:/bin "$chroot" "$root" /usr/bin/t42-apply-update /tmp/update.dat \
    /tmp/update.sig >"$files/$1.out" 2>"$files/$1.err" || status=$?
  cp "$root/dev/kmsg" "$files/$1.kmsg"

  ((status == $3)) || fail "exit status $status, expected $3"
  [[ ! -s $files/$1.out ]] || fail "standard output not empty"
  # Standard error holds every line, the kernel log the steps among them.
  local -a steps
  mapfile -t steps <"$files/$1.kmsg"
  expect_in_order "$files/$1.err" "${steps[@]}"
  [[ ! -e $root$package_path ]] || fail "$package_path left behind"
  [[ ! -e $root$payload_path ]] || fail "$payload_path left behind"
}

expect_read_only() {
  [[ $(root_options) == ro,* ]] || fail "/ is not read-only afterwards: $(root_options)"
}

expect_unchanged() {
  [[ $(snapshot) == "$before" ]] || fail "/ changed: $(diff <(echo "$before") <(snapshot) | head)"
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
  expect_read_only
}

# ---- Cases ---------------------------------------------------------------------------

run_case good good 0
expect_installed good
expect_read_only
[[ -e $root/tmp/update.dat ]] || fail "the downloaded package was deleted"
# The kernel keeps 10 lines in 5 seconds from one writer (unless told
# otherwise): the steps of a run stay within that.
diff - "$files/good.kmsg" <<EOF || fail "unexpected kernel log"
t42-apply-update: applying /tmp/update.dat
t42-apply-update: signature valid
t42-apply-update: updater_t42vane: EVP_OpenFinal OK with 0 bytes
t42-apply-update: payload of $(stat -c %s "$files/good.tar") bytes at $payload_path
t42-apply-update: / is read-write
t42-apply-update: payload extracted onto /
t42-apply-update: / is read-only
t42-apply-update: update installed
EOF
expect_in_order "$files/good.err" "updater_t42vane: Found magic T4V" \
  "updater_t42vane: Private key loaded OK" "updater_t42vane: EVP_OpenFinal OK"

run_case module module 7
expect_installed module
expect_read_only
expect_in_order "$files/module.kmsg" "payload extracted onto /" \
  "module /opt/t42/not-a-module.ko failed to load" "/ is read-only" "update failed, exit status 7"
grep -q '^init_module: ' "$files/module.err" || fail "no init_module line on standard error"

# The module case's manifest is on / now; an update without a manifest of
# its own must not load those modules again.
run_case plain plain 0
expect_installed plain
expect_read_only
[[ ! -e $root$manifest ]] || fail "the earlier manifest is still on /"
expect_in_order "$files/plain.err" "payload extracted onto /" "no module manifest $manifest" \
  "update installed"

run_case noise noise 6
expect_read_only
expect_in_order "$files/noise.kmsg" "/ is read-write" "cannot extract $payload_path onto /" \
  "/ is read-only" "update failed, exit status 6"

run_case tampered tampered 3
grep -qx "t42-apply-update: the signature in /tmp/update.sig is not the vendor's signature of it" \
  "$files/tampered.kmsg" || fail "no reason for the refusal"
expect_refused

run_case foreign foreign 3
grep -q "is not the vendor's signature" "$files/foreign.kmsg" || fail "no reason for the refusal"
expect_refused

cp "$files/good.dat" "$files/unsigned.dat"
run_case unsigned unsigned 3
grep -qx "t42-apply-update: no signature in /tmp/update.sig" "$files/unsigned.kmsg" ||
  fail "no reason for the refusal"
expect_refused

# The unpacker fails (wrong passphrase): nothing reaches /.
run_case wrongpass wrongpass 4
expect_unchanged
expect_read_only
expect_in_order "$files/wrongpass.kmsg" "signature valid" \
  "updater_t42vane: Error loading private key" "no payload at $payload_path" \
  "update failed, exit status 4"

# An unpacker that fails without touching the payload path, with a payload
# of an earlier run lying there: the stale payload must not be installed.
mount -o remount,rw "$root"
mv "$root/usr/bin/updater_t42vane" "$root/usr/bin/updater_t42vane.real"
printf '#!/bin/sh\necho "Error opening input file"\n' >"$root/usr/bin/updater_t42vane"
chmod 755 "$root/usr/bin/updater_t42vane"
mount -o remount,ro "$root"
run_case stale good 4 "$files/stale.tar"
expect_unchanged
expect_read_only
mount -o remount,rw "$root"
mv "$root/usr/bin/updater_t42vane.real" "$root/usr/bin/updater_t42vane"
mount -o remount,ro "$root"

# The command line: two arguments, PACKAGE elsewhere than the unpacker's path.
case=usage
usage_status() {
  local status=0
  env -i PATH=/usr/bin:/bin "$chroot" "$root" /usr/bin/t42-apply-update "$@" 2>/dev/null || status=$?
  ((status == 1)) || fail "arguments '$*': exit status $status, expected 1"
}
rm -rf "${root:?}/tmp/"*
cp "$files/good.dat" "$root$package_path"
cp "$files/good.sig" "$root/tmp/update.sig"
usage_status
usage_status "$package_path"
usage_status "$package_path" /tmp/update.sig
cmp -s "$files/good.dat" "$root$package_path" || fail "the package at $package_path was touched"
rm -f "$root$package_path"

# / cannot go back to read-only while a file on it is open for writing.
mount -o remount,rw "$root"
exec 9>>"$root/busy"
run_case busy good 8
expect_in_order "$files/busy.kmsg" "payload extracted onto /" \
  "cannot remount / read-only, it stays writable" "update failed, exit status 8"
exec 9>&-
mount -o remount,ro "$root"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all cases passed"
