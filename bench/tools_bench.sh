#!/usr/bin/env bash
# Step of scripts/bench.sh: t42tool against the tools a user would otherwise
# use, at the tool payload size, on the file system that holds the run
# folder: encrypt and decrypt against openssl enc, sign and verify against
# openssl dgst -sha1, base32 against coreutils, pack against the openssl
# steps. Each pair is first checked to give the same bytes. Results in
# RESULTS/FS/: encrypt, decrypt, sign, verify, base32-encode, base32-decode
# and pack.json.
#
# usage: bench/tools_bench.sh FS   (run by scripts/bench.sh)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"
fs=$1 dir=$out/$1
k=$(scramble_k)

measure_tools() {
  local size=$1
  local plain=$run/plain.bin b32in=$run/b32in.bin ct=$run/ct.bin result=$run/out.bin
  local key_hex
  key_hex=$(cat "$master/file.key.hex")
  local zero_iv=00000000000000000000000000000000
  local prepare
  prepare="rm -f $(q "$result")"
  local hf=(bench_hyperfine --runs "$(runs_for "$size")" --prepare "$prepare")

  cp "$master/payload-$size.bin" "$plain"
  # Whole groups of 5 bytes, so that coreutils writes no '=' and the two
  # encoders' outputs can be compared byte for byte.
  head -c $((size * mib / 5 * 5)) "$plain" >"$b32in"

  say "$fs: t42tool encrypt / decrypt against openssl enc, $size MiB"
  "$t42tool" encrypt --key-file "$master/file.key" --in "$plain" --out "$ct"
  openssl enc -aes-256-cbc -nosalt -K "$key_hex" -iv "$zero_iv" -in "$plain" -out "$result"
  check_same "t42tool encrypt" "$ct" "$result"
  "$t42tool" decrypt --key-file "$master/file.key" --in "$ct" --out "$result"
  check_same "t42tool decrypt" "$result" "$plain"
  "${hf[@]}" --export-json "$dir/encrypt.json" \
    -n "t42tool encrypt" "$(q "$t42tool") encrypt --key-file $(q "$master/file.key") --in $(q "$plain") --out $(q "$result")" \
    -n "openssl enc" "openssl enc -aes-256-cbc -nosalt -K $key_hex -iv $zero_iv -in $(q "$plain") -out $(q "$result")"
  "${hf[@]}" --export-json "$dir/decrypt.json" \
    -n "t42tool decrypt" "$(q "$t42tool") decrypt --key-file $(q "$master/file.key") --in $(q "$ct") --out $(q "$result")" \
    -n "openssl enc -d" "openssl enc -d -aes-256-cbc -nosalt -K $key_hex -iv $zero_iv -in $(q "$ct") -out $(q "$result")"
  rm -f "$ct"

  say "$fs: t42tool sign / verify against openssl dgst -sha1, $size MiB"
  local sig=$run/sig.bin
  "$t42tool" sign --key "$master/sign.pem" --in "$plain" --out "$sig"
  openssl dgst -sha1 -sign "$master/sign.pem" -out "$result" "$plain"
  check_same "t42tool sign" "$sig" "$result"
  "${hf[@]}" --export-json "$dir/sign.json" \
    -n "t42tool sign" "$(q "$t42tool") sign --key $(q "$master/sign.pem") --in $(q "$plain") --out $(q "$result")" \
    -n "openssl dgst -sign" "openssl dgst -sha1 -sign $(q "$master/sign.pem") -out $(q "$result") $(q "$plain")"
  "${hf[@]}" --export-json "$dir/verify.json" \
    -n "t42tool verify" "$(q "$t42tool") verify --key $(q "$master/sign.pub") --in $(q "$plain") --sig $(q "$sig") >/dev/null" \
    -n "openssl dgst -verify" "openssl dgst -sha1 -verify $(q "$master/sign.pub") -signature $(q "$sig") $(q "$plain") >/dev/null"
  rm -f "$sig"

  say "$fs: t42tool base32 against coreutils base32, $size MiB"
  local text=$run/b32.txt
  "$t42tool" base32 encode "$b32in" >"$text"
  base32 -w0 "$b32in" >"$result"
  check_same "t42tool base32 encode" "$text" "$result"
  "$t42tool" base32 decode "$text" >"$result"
  check_same "t42tool base32 decode" "$result" "$b32in"
  "${hf[@]}" --export-json "$dir/base32-encode.json" \
    -n "t42tool base32 encode" "$(q "$t42tool") base32 encode $(q "$b32in") >$(q "$result")" \
    -n "base32 -w0" "base32 -w0 $(q "$b32in") >$(q "$result")" \
    -n "t42tool base32 encode, to /dev/null" "$(q "$t42tool") base32 encode $(q "$b32in") >/dev/null" \
    -n "base32 -w0, to /dev/null" "base32 -w0 $(q "$b32in") >/dev/null"
  "${hf[@]}" --export-json "$dir/base32-decode.json" \
    -n "t42tool base32 decode" "$(q "$t42tool") base32 decode $(q "$text") >$(q "$result")" \
    -n "base32 -d" "base32 -d $(q "$text") >$(q "$result")" \
    -n "t42tool base32 decode, to /dev/null" "$(q "$t42tool") base32 decode $(q "$text") >/dev/null" \
    -n "base32 -d, to /dev/null" "base32 -d $(q "$text") >/dev/null"
  rm -f "$text" "$b32in"

  say "$fs: t42tool pack against the openssl steps, $size MiB"
  local made=$run/pack.dat firmware=$run/zImage key=$master/package-key.pem
  # The steps' package must unpack to the payload like pack's own.
  bash "$pack_sh" "$plain" "$made" "$firmware" "$key" "$run" "$k"
  cp "$made" "$run/updater_vane.dat"
  "$updater" >/dev/null
  check_same "openssl pack steps" "$run/updater.tar" "$plain"
  rm -f "$run/updater.tar"
  local pack_cmd steps_cmd
  pack_cmd="$(q "$t42tool") pack --payload $(q "$plain") --out $(q "$made") --firmware $(q "$firmware") --key $(q "$key") >/dev/null"
  steps_cmd="bash $(q "$pack_sh") $(q "$plain") $(q "$made") $(q "$firmware") $(q "$key") $(q "$run") $k"
  bench_hyperfine --runs "$(runs_for "$size")" \
    --prepare "rm -f $(q "$made")" --export-json "$dir/pack.json" \
    -n "t42tool pack" "$pack_cmd" \
    -n "openssl steps" "$steps_cmd" \
    -n "openssl steps + sync" "$steps_cmd && sync $(q "$made")"
  rm -f "$made" "$plain" "$result"
}

measure_tools "$tool_size"
