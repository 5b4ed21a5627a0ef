#!/usr/bin/env bash
# Runs a command in a private mount namespace with empty tmpfs mounts at /tmp
# and /boot, so that an unpacker built with the default fixed paths
# (/tmp/updater_vane.dat, /tmp/updater.tar, /boot/zImage) can run without
# touching the machine's own files. The machine's mounts never change: the
# script re-executes itself under unshare and refuses to mount anything
# unless it is in a mount namespace of its own
# (tests/support/own_mount_namespace.sh).
#
# usage: private_run.sh [--hide-armhf-libs] [--unpack PACKAGE FIRMWARE PAYLOAD] -- COMMAND...
#   --hide-armhf-libs  an empty tmpfs over /usr/lib/arm-linux-gnueabihf too
#                      (the armhf loader and libraries, libcrypto among them)
#   --unpack           put PACKAGE at /tmp/updater_vane.dat and FIRMWARE at
#                      /boot/zImage, run COMMAND, then require that its last
#                      line begins "EVP_OpenFinal OK with", that
#                      /tmp/updater.tar equals PAYLOAD and that the package is
#                      gone
# Prints the command's output; exits non-zero if it or a check failed.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/own_mount_namespace.sh"

hide=0
unpack=()
while (($#)); do
  case $1 in
    --hide-armhf-libs) hide=1; shift ;;
    --unpack) unpack=("$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")"); shift 4 ;;
    --) shift; break ;;
    *) echo "private_run.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "private_run.sh: no command" >&2; exit 2; }

# A checkout under /tmp (the programs and files of the run live in it) stays
# at its own path: its top folder is held open and bound back into the new
# /tmp, through the descriptor, since its path is hidden by then.
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
keep=
if [[ $repo == /tmp/?* ]]; then
  keep=${repo#/tmp/}
  keep=/tmp/${keep%%/*}
  exec {keep_fd}<"$keep"
fi

mount -t tmpfs tmpfs /tmp
if [[ -n $keep ]]; then
  mkdir "$keep"
  mount --no-canonicalize --bind "/proc/$$/fd/$keep_fd" "$keep"
  exec {keep_fd}<&-
fi
mount -t tmpfs tmpfs /boot
((hide)) && mount -t tmpfs tmpfs /usr/lib/arm-linux-gnueabihf

if ((${#unpack[@]} == 0)); then
  exec "$@"
fi

cp "${unpack[0]}" /tmp/updater_vane.dat
cp "${unpack[1]}" /boot/zImage
out=$("$@" 2>&1)
echo "$out"
last=$(tail -n 1 <<<"$out")
[[ $last == "EVP_OpenFinal OK with "* ]] || { echo "last line: '$last'" >&2; exit 1; }
cmp /tmp/updater.tar "${unpack[2]}"
[[ ! -e /tmp/updater_vane.dat ]] || { echo "the package is still there" >&2; exit 1; }
