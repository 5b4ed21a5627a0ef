#!/usr/bin/env bash
# shellcheck disable=SC2317 # the checks are functions that check (check.sh) runs
# The example identity script of t42vane-mender on made-up proc and sys
# trees, run by busybox sh (the unit's shell) and by the machine's sh.
#
# usage: identity_cases.sh WORK IDENTITY_SCRIPT
# Prints PASS/FAIL per check; exits non-zero if one failed.
set -uo pipefail

(($# == 2)) || { echo "usage: identity_cases.sh WORK IDENTITY_SCRIPT" >&2; exit 2; }
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
work=$(realpath -m "$1") script=$(realpath "$2")
rm -rf "$work"
mkdir -p "$work"

shells=(sh)
if command -v busybox >/dev/null; then shells+=("busybox sh"); else echo "SKIP: no busybox, sh only"; fi

# The pieces of a tree: a file's bytes, and a network interface as sysfs
# shows it (ARPHRD type, index, address, and how the address was assigned).
# shellcheck disable=SC2059 # FORMAT is printf's, for the NUL of a device tree string
put() { mkdir -p "$(dirname "$tree/$1")" && printf "$2" >"$tree/$1"; } # PATH FORMAT
iface() { # NAME TYPE INDEX ADDRESS [ADDR_ASSIGN_TYPE]
  local dir=$tree/sys/class/net/$1
  mkdir -p "$dir"
  echo "$2" >"$dir/type"
  echo "$3" >"$dir/ifindex"
  echo "$4" >"$dir/address"
  echo "${5:-0}" >"$dir/addr_assign_type"
}
cpuinfo_with() { put proc/cpuinfo "processor\t: 0\nHardware\t: T42\nSerial\t\t: $1\n"; }
interfaces() {
  iface lo 772 1 00:00:00:00:00:00
  iface usb0 1 2 5a:11:22:33:44:55 1
  iface eth1 1 4 02:00:00:00:00:04
  iface eth0 1 3 02:00:00:00:00:03
}

# Each row: NAME | FIXTURE | EXIT STATUS | OUTPUT
rows=(
  "device tree serial, over cpuinfo and MAC|put proc/device-tree/serial-number 'T42-0001\000'; cpuinfo_with 00000000c0ffee00; interfaces|0|serial=T42-0001"
  "firmware device tree serial|put sys/firmware/devicetree/base/serial-number 'T42-0002\000'|0|serial=T42-0002"
  "zero device tree serial: cpuinfo's|put proc/device-tree/serial-number '00000000\000'; cpuinfo_with 00000000c0ffee00; interfaces|0|serial=00000000c0ffee00"
  "zero serials: the lowest Ethernet index, not a random address|put proc/device-tree/serial-number '\000'; cpuinfo_with 0000000000000000; interfaces|0|mac=02:00:00:00:00:03"
  "no serial, no Ethernet address: nothing|cpuinfo_with 0000000000000000; iface lo 772 1 00:00:00:00:00:00; iface eth0 1 2 00:00:00:00:00:00; iface usb0 1 3 5a:11:22:33:44:55 1|1|"
  "an empty root: nothing||1|"
)

identity_is() { # SHELL ROOT STATUS OUTPUT
  local out status=0
  # shellcheck disable=SC2086 # "busybox sh" is two words
  out=$($1 "$script" "$2" 2>/dev/null) || status=$?
  [[ $status == "$3" && $out == "$4" ]] ||
    { echo "exit status $status, printed '$out'; expected $3, '$4'"; return 1; }
}

n=0
for row in "${rows[@]}"; do
  IFS='|' read -r name fixture status output <<<"$row"
  n=$((n + 1))
  tree=$work/root$n
  mkdir -p "$tree"
  eval "$fixture"
  for shell in "${shells[@]}"; do
    check "$name ($shell)" identity_is "$shell" "$tree" "$status" "$output"
  done
done

check_exit
