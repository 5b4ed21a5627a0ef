#!/usr/bin/env bash
# What t42tool pack does, done with the tools a user already has: md5sum of
# the firmware image gives the passphrase, openssl rand a session key and IV,
# openssl pkeyutl seals the session key to the package key (PKCS #1 v1.5),
# tr scrambles the key's protected PEM text, printf writes the header and
# openssl enc encrypts the payload behind it.
#
# usage: openssl_pack.sh PAYLOAD PACKAGE FIRMWARE KEY.pem WORKDIR [K]
#   KEY.pem  the RSA-2048 package key, PEM protected by the firmware passphrase
#   K        the scramble constant of the unpacker (default 0xA5)
set -euo pipefail
export LC_ALL=C
payload=$1 package=$2 firmware=$3 key_pem=$4 work=$5
k=$((${6:-0xA5}))

hex() { od -An -v -tx1 | tr -d ' \n'; }
# le <value> <bytes>: the value little-endian, as printf escapes.
le() {
  local value=$1 out="" i escaped
  for ((i = 0; i < $2; i++)); do
    printf -v escaped '\\%03o' $(((value >> (8 * i)) & 255))
    out+=$escaped
  done
  printf '%s' "$out"
}

digest=$(md5sum "$firmware")
export T42_PASSPHRASE=${digest:0:32}

openssl rand -out "$work/pack-aes.key" 32
key=$(hex <"$work/pack-aes.key")
iv=$(openssl rand -hex 16)
openssl pkeyutl -encrypt -inkey "$key_pem" -passin env:T42_PASSPHRASE \
  -in "$work/pack-aes.key" -out "$work/pack-session.bin"
rm -f "$work/pack-aes.key"

# Scrambling: a line feed becomes a zero byte, any other character c the
# byte c - K.
to=""
for ((c = 0; c < 256; c++)); do
  printf -v escaped '\\%03o' $((c == 10 ? 0 : (c - k) & 255))
  to+=$escaped
done
len=$(stat -c %s "$key_pem")
size=$(stat -c %s "$payload")
at=$((12 + len + 272))
((at <= 65535)) || at=0

# The formats below hold only the escapes that le and the IV make.
# shellcheck disable=SC2059
{
  printf "T4V$(le 1 1)$(le $((size & 0xFFFFFFFF)) 4)$(le "$at" 2)$(le "$len" 2)"
  tr '\000-\377' "$to" <"$key_pem"
  cat "$work/pack-session.bin"
  printf "$(printf '%s' "$iv" | sed 's/../\\x&/g')"
  openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$payload"
} >"$package"
rm -f "$work/pack-session.bin"
