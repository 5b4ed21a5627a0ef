#!/usr/bin/env bash
# Step of scripts/bench.sh: the unpacker against the openssl pipeline, cat,
# dd and openssl enc -d alone, at each payload size, on the file system that
# holds the run folder; then its peak resident memory. Results in
# RESULTS/FS/: unpack-SIZE.json, unpacker-SIZE.log, time-SIZE.txt and a line
# per size in memory.tsv.
#
# usage: bench/unpacker_bench.sh FS   (run by scripts/bench.sh)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"
fs=$1 dir=$out/$1
k=$(scramble_k)

measure_unpacker() {
  local size=$1
  local package_master=$master/package-$size.dat payload_master=$master/payload-$size.bin
  local package=$run/updater_vane.dat payload=$run/updater.tar firmware=$run/zImage
  local prepare
  prepare="rm -f $(q "$payload"); cp $(q "$package_master") $(q "$package")"

  say "$fs: unpacker, $size MiB payload"
  # The bare ciphertext and its key, for openssl enc -d alone.
  local len at session iv
  len=$(od -An -tu2 -j10 -N2 --endian=little "$package_master" | tr -d ' ')
  at=$((12 + len + 272))
  tail -c +$((at + 1)) "$package_master" >"$run/bare.bin"
  read -r session iv <"$master/package-$size.session"

  # Every contender must turn the package into the same payload.
  eval "$prepare"
  "$updater" >"$dir/unpacker-$size.log"
  check_same "updater_t42vane" "$payload" "$payload_master"
  eval "$prepare"
  bash "$unpack_sh" "$package" "$payload" "$firmware" "$run" "$k"
  check_same "openssl pipeline" "$payload" "$payload_master"
  openssl enc -d -aes-256-cbc -K "$session" -iv "$iv" -in "$run/bare.bin" -out "$payload"
  check_same "openssl enc -d" "$payload" "$payload_master"

  bench_hyperfine --runs "$(runs_for "$size")" \
    --export-json "$dir/unpack-$size.json" --prepare "$prepare" \
    -n "updater_t42vane" "$(q "$updater")" \
    -n "openssl pipeline" "bash $(q "$unpack_sh") $(q "$package") $(q "$payload") $(q "$firmware") $(q "$run") $k" \
    -n "cat floor" "cat $(q "$package") >$(q "$payload")" \
    -n "cat + rm" "cat $(q "$package") >$(q "$payload") && rm $(q "$package")" \
    -n "dd bs=1M" "dd if=$(q "$package") of=$(q "$payload") bs=1M status=none" \
    -n "openssl enc -d alone" "openssl enc -d -aes-256-cbc -K $session -iv $iv -in $(q "$run/bare.bin") -out $(q "$payload")"

  # Peak resident memory, the largest of three runs.
  local peak=0 rss
  for _ in 1 2 3; do
    eval "$prepare"
    /usr/bin/time -v "$updater" 2>"$dir/time-$size.txt" >/dev/null
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time-$size.txt")
    ((rss > peak)) && peak=$rss
  done
  printf '%s\t%s\n' "$size" "$peak" >>"$dir/memory.tsv"
  rm -f "$run/bare.bin" "$payload" "$package"
}

for size in $sizes; do measure_unpacker "$size"; done
