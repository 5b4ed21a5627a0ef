#!/usr/bin/env bash
# Step of scripts/bench.sh, in its private mount namespace: this tree's
# unpacker against the baseline commit's (built by scripts/bench.sh) and
# this tree's with reclaim off, at the tool payload size on the tmpfs, in
# rounds that rotate which one goes first. Results in RESULTS/baseline/:
# round-N.json, load.txt, commit, size and conditions.txt.
#
# usage: bench/baseline_bench.sh   (run by scripts/bench.sh)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

measure_baseline() {
  local dir=$out/baseline size=$tool_size r
  local package=$run/updater_vane.dat payload=$run/updater.tar
  local prepare
  prepare="rm -f $(q "$payload"); cp $(q "$master/package-$size.dat") $(q "$package")"
  rm -rf "$dir"
  mkdir -p "$dir"
  find "$run" -mindepth 1 -delete
  cp "$master/zImage" "$run/zImage"
  cp "$base/commit" "$dir/commit"
  echo "$size" >"$dir/size"
  echo "load at start: $(loads)" >"$dir/conditions.txt"

  say "this tree's unpacker against $baseline's, $size MiB payload, $rounds rounds"
  eval "$prepare"
  "$updater" >/dev/null
  check_same "updater_t42vane" "$payload" "$master/payload-$size.bin"
  eval "$prepare"
  "$updater_keep" >/dev/null
  check_same "updater_t42vane, reclaim off" "$payload" "$master/payload-$size.bin"
  eval "$prepare"
  "$old_updater" >/dev/null
  check_same "updater_t42vane of $baseline" "$payload" "$master/payload-$size.bin"

  # hyperfine times all runs of one command before the next; short rounds
  # that rotate the order spread a change of load over all three. The build
  # with reclaim off tells the cost of releasing the package from the rest.
  local commands=("this tree" "reclaim off" baseline)
  local programs=("$updater" "$updater_keep" "$old_updater")
  local i j order
  for ((r = 1; r <= rounds; r++)); do
    order=()
    for ((i = 0; i < 3; i++)); do
      j=$(((r - 1 + i) % 3))
      order+=(-n "${commands[j]}" "$(q "${programs[j]}")")
    done
    printf '%s %s' "$r" "$(load1)" >>"$dir/load.txt"
    bench_hyperfine --runs "${runs:-5}" \
      --export-json "$dir/round-$r.json" --prepare "$prepare" "${order[@]}"
    printf ' %s\n' "$(load1)" >>"$dir/load.txt"
  done
  echo "load at end: $(loads)" >>"$dir/conditions.txt"
  find "$run" -mindepth 1 -delete
}

measure_baseline
