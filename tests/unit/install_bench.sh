#!/bin/sh
# Times, on the emulated unit's UBIFS, "t42-update install" of a release of
# FILES files and MIB MiB against "tar -x" of the same archive, each followed
# by sync, onto a fresh empty volume (UBI device 1, as powercut.sh uses it),
# ROUNDS times each, alternating; and samples the volume's use (df) during
# the install for its peak above what the installed release itself takes.
# The release is made here, in /tmp, from /dev/urandom; t42-update's own lines go
# to /tmp/install-bench/install.err.
#
# usage: install_bench.sh [FILES [MIB [ROUNDS]]]   (default 2000 40 3)
#
# Prints "T42BENCH ..." lines: each round's times, then the medians, their
# ratio and the peak extra space, and last "T42CHECK PASS install_bench" once
# all ran. Run as root on the emulated unit only.
# Its mounts stay in a mount namespace of its own; the helper and the
# harness lie beside it.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "$0")/check.sh"
check_tag=T42CHECK
check_begin install_bench
files=${1:-2000}
mib=${2:-40}
rounds=${3:-3}
program=${T42_UPDATE:?the path of t42-update}
mtd=/dev/mtd1
ubi=1
out=/tmp/install-bench
mnt=$out/root
mkdir -p "$mnt"

fresh_volume() {
  umount "$mnt" 2>/dev/null
  ubidetach -d "$ubi" >/dev/null 2>&1
  ubiformat "$mtd" -y -q >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -N bench -m >/dev/null &&
    mount -t ubifs "ubi$ubi:bench" "$mnt"
}

used_kib() { df -k "$mnt" | awk 'NR == 2 { print $3 }'; }
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# The release: FILES files in 20 folders, sizes spread around MIB/FILES.
rm -rf "$out/release"
mkdir -p "$out/release/opt/t42"
mean=$((mib * 1048576 / files))
i=0
while [ "$i" -lt "$files" ]; do
  dir=$out/release/opt/t42/d$((i % 20))
  mkdir -p "$dir"
  head -c $((mean / 2 + (i * 7919) % mean)) /dev/urandom >"$dir/f$i"
  i=$((i + 1))
done
(cd "$out/release" && tar -c -f "$out/release.tar" opt)
rm -rf "$out/release"
echo "T42BENCH release: $files files, $(($(wc -c <"$out/release.tar") / 1024)) KiB archive"

tar_ms='' install_ms=''
r=1
while [ "$r" -le "$rounds" ]; do
  fresh_volume || { echo "T42BENCH cannot make the volume on $mtd"; exit 1; }
  t0=$(now_ms)
  tar -x -f "$out/release.tar" -C "$mnt" && sync
  tar_round=$(($(now_ms) - t0))
  fresh_volume || exit 1
  t0=$(now_ms)
  "$program" --root "$mnt" install "$out/release.tar" 2>>"$out/install.err" && sync
  install_round=$(($(now_ms) - t0))
  echo "T42BENCH round $r: tar -x + sync $tar_round ms, t42-update install + sync $install_round ms"
  tar_ms="$tar_ms $tar_round" install_ms="$install_ms $install_round"
  r=$((r + 1))
done

# The space, in runs of their own: sampling costs the emulated CPU time.
fresh_volume || exit 1
base=$(used_kib)
tar -x -f "$out/release.tar" -C "$mnt" && sync
release_kib=$(($(used_kib) - base))
fresh_volume || exit 1
base=$(used_kib)
(while :; do used_kib; usleep 100000; done) >"$out/used" &
sampler=$!
"$program" --root "$mnt" install "$out/release.tar" 2>>"$out/install.err" && sync
used_kib >>"$out/used"
kill "$sampler"
wait "$sampler" 2>/dev/null
peak=$(($(sort -n "$out/used" | tail -n 1) - base))
umount "$mnt"
ubidetach -d "$ubi" >/dev/null

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# shellcheck disable=SC2086 # one word per round
tar_median=$(median $tar_ms)
# shellcheck disable=SC2086
install_median=$(median $install_ms)
echo "T42BENCH median of $rounds: tar -x + sync $tar_median ms, t42-update install + sync" \
  "$install_median ms, ratio $(awk -v a="$install_median" -v b="$tar_median" 'BEGIN { printf "%.2f", a / b }')"
echo "T42BENCH space: the release takes $release_kib KiB; peak during the install" \
  "$peak KiB, $((peak - release_kib)) KiB above it"
# shellcheck disable=SC2119 # no detail on its line
check_result
