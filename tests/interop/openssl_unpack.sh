#!/usr/bin/env bash
# The unpacker's job done with the tools a user already has, for comparison:
# md5sum of the firmware image gives the passphrase, dd cuts the package's
# fields, tr undoes the key block's scrambling, openssl pkeyutl opens the
# session key with the key it carries, openssl enc decrypts the payload; the
# package is then deleted, as updater_t42vane does.
#
# usage: openssl_unpack.sh PACKAGE PAYLOAD FIRMWARE WORKDIR [K]
#        openssl_unpack.sh --session PACKAGE FIRMWARE WORKDIR [K]
#   K          the scramble constant the packages were built with (default 0xA5)
#   --session  print the AES key and the IV in hex instead of decrypting
set -euo pipefail
export LC_ALL=C
session_only=false
if [[ $1 == --session ]]; then
  session_only=true
  shift
  set -- "$1" "" "${@:2}"
fi
package=$1 payload=$2 firmware=$3 work=$4
k=$((${5:-0xA5}))

# field <offset> <count>: count bytes of the package from offset on.
field() { dd if="$package" iflag=skip_bytes,count_bytes skip="$1" count="$2" bs=64K status=none; }
hex() { od -An -v -tx1 | tr -d ' \n'; }

digest=$(md5sum "$firmware")
export T42_PASSPHRASE=${digest:0:32}

read -r m1 m2 m3 _ _ _ _ _ _ _ l0 l1 < <(od -An -v -tu1 -N12 "$package")
if [[ "$m1 $m2 $m3" != "84 52 86" ]]; then
  echo "openssl_unpack: $package is not an update package" >&2
  exit 1
fi
len=$((l0 + 256 * l1))

# The scrambled key block: a zero byte was a line feed, any other byte b was
# the character b + K.
to=""
for ((b = 0; b < 256; b++)); do
  printf -v escaped '\\%03o' $((b == 0 ? 10 : (b + k) & 255))
  to+=$escaped
done
field 12 "$len" | tr '\000-\377' "$to" >"$work/unpack-key.pem"
field $((12 + len)) 256 >"$work/unpack-session.bin"
iv=$(field $((12 + len + 256)) 16 | hex)

openssl pkeyutl -decrypt -inkey "$work/unpack-key.pem" -passin env:T42_PASSPHRASE \
  -in "$work/unpack-session.bin" -out "$work/unpack-aes.key"
key=$(hex <"$work/unpack-aes.key")
rm -f "$work/unpack-key.pem" "$work/unpack-session.bin" "$work/unpack-aes.key"
if $session_only; then
  echo "$key $iv"
  exit 0
fi

tail -c +$((12 + len + 272 + 1)) "$package" |
  openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -out "$payload"
rm -f "$package"
