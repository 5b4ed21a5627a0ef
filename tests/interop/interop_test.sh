#!/usr/bin/env bash
# The package format against the openssl command line, both ways:
#   openssl-to-updater  packages made by openssl_pack.sh, opened by the
#                       unpacker program (the shared scratch build), which
#                       must narrate each one exactly and write its payload
#                       byte for byte;
#   t42tool-to-openssl  packages made by t42tool pack, opened by
#                       openssl_unpack.sh.
#
# usage: interop_test.sh openssl-to-updater UPDATER SCRATCH_DIR DATA_DIR K [EMULATOR]
#        interop_test.sh t42tool-to-openssl T42TOOL DATA_DIR K [EMULATOR]
#   SCRATCH_DIR  the folder of the unpacker's fixed paths (locked while used)
#   DATA_DIR     tests/data: the firmware image and the test-only package key
#   K            the build's scramble constant
#   EMULATOR     the cross build's emulator and its options, '|'-separated
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$here/../support/check.sh"
mode=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A program of the build, through the emulator in a cross build.
emulator=()
set_emulator() { [[ -z ${1:-} ]] || IFS='|' read -r -a emulator <<<"$1"; }
target() { "${emulator[@]}" "$@"; }

make_payload() { head -c "$1" /dev/urandom >"$2"; }  # SIZE FILE

hex_upper() { od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }
field() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
u16() { od -An -tu2 -j"$2" -N2 --endian=little "$1" | tr -d ' '; }

case $mode in
  openssl-to-updater)
    updater=$1 scratch=$2 data=$3 k=$4
    set_emulator "${5:-}"
    mkdir -p "$scratch"
    exec 9>"$scratch/.lock"
    flock 9
    package=$scratch/updater_vane.dat payload=$scratch/updater.tar firmware=$scratch/firmware.img
    rm -rf "$package" "$payload" "$firmware"
    cp "$data/firmware.img" "$firmware"

    # No payload, one byte, exactly one piece, one piece and a byte.
    for size in 0 1 1048576 1048577; do
      make_payload "$size" "$work/payload"
      bash "$here/openssl_pack.sh" "$work/payload" "$package" "$firmware" "$data/package-key.pem" \
        "$work" "$k"
      len=$(u16 "$package" 10)
      at=$((12 + len + 272))
      ((at <= 65535)) || at=0
      expected="Found magic T4V
Found ver 1
Filesize $size
Offset $at
len $len
Private key loaded OK
iv: $(field "$package" $((12 + len + 256)) 16 | hex_upper)
key: $(field "$package" $((12 + len)) 256 | hex_upper)
EVP_OpenFinal OK with $((size % 16)) bytes"

      target "$updater" >"$work/out" 2>"$work/err" || check_fail "$size bytes: exit status $?"
      [[ $(cat "$work/out") == "$expected" ]] ||
        check_fail "$size bytes: the narration differs:$(diff <(echo "$expected") "$work/out")"
      [[ ! -s $work/err ]] || check_fail "$size bytes: standard error: $(cat "$work/err")"
      cmp -s "$payload" "$work/payload" || check_fail "$size bytes: the payload differs"
      [[ ! -e $package ]] || check_fail "$size bytes: the package is still there"
      rm -f "$payload"
    done
    rm -f "$firmware"
    ;;

  t42tool-to-openssl)
    t42tool=$1 data=$2 k=$3
    set_emulator "${4:-}"
    # With the given key and with a fresh one; no payload and two pieces.
    for size in 0 1048577; do
      for key in given fresh; do
        make_payload "$size" "$work/payload"
        key_option=()
        [[ $key == fresh ]] || key_option=(--key "$data/package-key.pem")
        target "$t42tool" pack --payload "$work/payload" --out "$work/package" \
          --firmware "$data/firmware.img" "${key_option[@]}" >/dev/null ||
          check_fail "$size bytes, $key key: t42tool pack failed"
        bash "$here/openssl_unpack.sh" "$work/package" "$work/unpacked" "$data/firmware.img" \
          "$work" "$k" || check_fail "$size bytes, $key key: openssl_unpack.sh failed"
        cmp -s "$work/unpacked" "$work/payload" || check_fail "$size bytes, $key key: the payload differs"
        rm -f "$work/unpacked" "$work/package"
      done
    done
    ;;

  *)
    echo "interop_test.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac

check_summary "all checks passed"
