#!/usr/bin/env bash
# Step of scripts/bench.sh, in a private mount namespace of its own: the peak use of
# /tmp while unpacking. Each unpacker (this tree's, the same with reclaim
# off, the openssl pipeline) runs on a tmpfs of its own that holds only the
# package and the payload, sampled by t42_tmpfs_peak in three runs; then the
# smallest tmpfs in which it completes is found by bisection. Results in
# RESULTS/tmp-peak/: tmp-peak.tsv and conditions.txt.
#
# usage: bench/tmp_peak_bench.sh   (run by scripts/bench.sh)
set -euo pipefail
# shellcheck source=SCRIPTDIR/../tests/support/own_mount_namespace.sh
. "$(dirname "$0")/../tests/support/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"
k=$(scramble_k)

# A tmpfs of the given size in bytes over the run folder, for one run alone.
# The passphrase source is bound in from the master folder: on the unit the
# firmware image does not lie in /tmp, so the tmpfs holds only what the
# unpacker itself puts there (and the pipeline's small work files).
fresh_tmpfs() {
  mount -t tmpfs -o "size=$1,mode=0700" t42-peak "$run"
  : >"$run/zImage"
  mount --bind "$master/zImage" "$run/zImage"
}
drop_tmpfs() {
  umount "$run/zImage"
  umount "$run"
}

# contender <name> <k> [WRAPPER...]: runs one of the unpackers compared,
# started through the wrapper when one is given.
contender() {
  local name=$1 k=$2
  shift 2
  case $name in
    updater_t42vane) "$@" "$updater" ;;
    "updater_t42vane, reclaim off") "$@" "$updater_keep" ;;
    "openssl pipeline")
      "$@" bash "$unpack_sh" "$run/updater_vane.dat" "$run/updater.tar" "$run/zImage" "$run" "$k" ;;
  esac
}

# unpacked <size>: whether the run left the whole payload and no package.
unpacked() {
  cmp -s "$run/updater.tar" "$master/payload-$1.bin" && [[ ! -e $run/updater_vane.dat ]]
}

# completes_in <name> <k> <size> <bytes>: whether the contender unpacks the
# package on a tmpfs of that many bytes.
completes_in() {
  local result=1
  fresh_tmpfs "$4"
  if cp "$master/package-$3.dat" "$run/updater_vane.dat" 2>/dev/null; then
    contender "$1" "$2" >/dev/null 2>&1 && unpacked "$3" && result=0
  fi
  drop_tmpfs
  return $result
}

# smallest_tmpfs <name> <k> <size>: the smallest tmpfs, in whole pages, in
# which the contender completes, found by bisection between the payload's
# size (too small even for the package) and twice it plus 4 MiB; - when
# even that is too small.
smallest_tmpfs() {
  local page lo hi mid
  page=$(getconf PAGESIZE)
  lo=$(($3 * mib / page)) hi=$(((2 * $3 * mib + 4 * mib) / page))
  if ! completes_in "$1" "$2" "$3" $((hi * page)); then
    echo -
    return
  fi
  while ((hi - lo > 1)); do
    mid=$(((lo + hi) / 2))
    if completes_in "$1" "$2" "$3" $((mid * page)); then hi=$mid; else lo=$mid; fi
  done
  echo $((hi * page))
}

measure_tmp_peak() {
  local dir=$out/tmp-peak size bytes name status
  local peak start end samples seconds gap best smallest
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "load at start: $(loads)" >"$dir/conditions.txt"
  printf 'payload_mib\tcontender\tpeak\tstart\tend\tsamples\tseconds\tlongest_gap_us\tsmallest_tmpfs\n' \
    >"$dir/tmp-peak.tsv"
  for size in $sizes; do
    bytes=$((size * mib))
    for name in updater_t42vane "updater_t42vane, reclaim off" "openssl pipeline"; do
      say "peak /tmp use: $name, $size MiB payload"
      # Sampled in three runs on a tmpfs with room for package and payload
      # both; the largest peak counts (a sample can only miss a peak).
      best=""
      for _ in 1 2 3; do
        fresh_tmpfs $((2 * bytes + 64 * mib))
        cp "$master/package-$size.dat" "$run/updater_vane.dat"
        status=0
        contender "$name" "$k" "$sampler" "$run" "$dir/sample.txt" 20 \
          >"$dir/run.log" 2>&1 || status=$?
        if ((status != 0)) || ! unpacked "$size"; then
          echo "bench.sh: $name did not unpack the $size MiB package (status $status):" >&2
          cat "$dir/run.log" >&2
          exit 1
        fi
        read -r peak start end samples seconds gap <"$dir/sample.txt"
        if [[ -z $best ]] || ((peak > ${best%% *})); then
          best="$peak $start $end $samples $seconds $gap"
        fi
        drop_tmpfs
      done
      # What no sample can miss: the smallest tmpfs in which it completes.
      smallest=$(smallest_tmpfs "$name" "$k" "$size")
      read -r peak start end samples seconds gap <<<"$best"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$name" "$peak" "$start" "$end" \
        "$samples" "$seconds" "$gap" "$smallest" >>"$dir/tmp-peak.tsv"
    done
  done
  rm -f "$dir/sample.txt" "$dir/run.log"
  echo "load at end: $(loads)" >>"$dir/conditions.txt"
}

measure_tmp_peak
