#!/usr/bin/env bash
# The peak use of the unpacker's /tmp during the whole `t42-update apply`,
# against the goal of the package + 2 MiB. On a scratch root as the unit has
# it (a read-only tmpfs that is / for the program, through chroot, in a
# private mount namespace), whose /tmp is a tmpfs of its own sampled by
# t42_tmpfs_peak, signed packages of random payloads are applied: downloaded
# to /tmp as root's own file (moved to the unpacker's path by a rename), and
# downloaded to another file system (copied into /tmp). Three sampled runs
# per case, the largest peak counts; then the smallest /tmp in which the
# apply completes is found by bisection. Results in OUT/apply-tmp/:
# apply-tmp.tsv, a table in apply-tmp.md, and conditions.txt.
#
# usage: bench/apply_tmp_bench.sh [--sizes "16 64"] [--runs 3]
#          [--build DIR --sampler FILE --out DIR]
#   Run by scripts/bench.sh (step apply_tmp), it takes the bench tree, its
#   sampler and results folder; run alone, as root, it needs all three:
#   DIR a build tree with t42-update, updater_t42vane and t42tool, whose
#   settings (unpacker paths, key and module list) it reads from the tree's
#   CMakeCache.txt. --sizes are payload sizes in MiB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree="" sampler_file="" results=""
if [[ -n ${T42_BENCH_OUT:-} ]]; then
  # shellcheck source=SCRIPTDIR/lib.sh
  source "$here/lib.sh"
  tree=$build sampler_file=$sampler results=$out
fi
# Not the unpacker's sizes: the whole apply, at the sizes of the goal.
sizes="16 64"
runs=3
args=("$@")
while (($#)); do
  case $1 in
    --sizes) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --build) tree=$(realpath "$2"); shift ;;
    --sampler) sampler_file=$(realpath "$2"); shift ;;
    --out) results=$(realpath -m "$2"); shift ;;
    *) echo "apply_tmp_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ -z $tree || -z $sampler_file || -z $results ]]; then
  echo "apply_tmp_bench.sh: needs --build, --sampler and --out (or scripts/bench.sh)" >&2
  exit 2
fi
for n in $sizes $runs; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "apply_tmp_bench.sh: sizes and runs are positive whole numbers" >&2; exit 2; }
done

((EUID == 0)) || { echo "apply_tmp_bench.sh: needs root (a private mount namespace)" >&2; exit 1; }
set -- "${args[@]}"
# shellcheck source=SCRIPTDIR/../tests/support/own_mount_namespace.sh
. "$here/../tests/support/own_mount_namespace.sh"

setting() { sed -n "s|^$1:[A-Z]*=||p" "$tree/CMakeCache.txt"; }
t42update=$tree/t42-update/t42-update
unpacker=$tree/updater/updater_t42vane
t42tool=$tree/tools/t42tool/t42tool
pubkey=$(setting T42_UPDATE_PUBKEY)
unpacker_path=$(setting T42_UPDATE_UNPACKER)
manifest=$(setting T42_UPDATE_MODULE_LIST)
firmware=$(setting UPDATER_PASSPHRASE_SOURCE)
package_path=$(setting UPDATER_PACKAGE_PATH)
tmp=$(dirname "$package_path") # the unpacker's /tmp
mib=1048576
# shellcheck disable=SC2086 # the sizes are a list
largest_size=$(printf '%s\n' $sizes | sort -n | tail -n 1)

chroot=$(command -v chroot)
work=$tree/apply-tmp-work
root=$work/root   # the scratch root, a tmpfs in this namespace only
files=$work/files # keys, payloads and packages, on the host
dir=$results/apply-tmp
umask 022

if mountpoint -q "$root"; then umount -R "$root"; fi
rm -rf "$work" "$dir"
mkdir -p "$files" "$root" "$dir"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >"$dir/conditions.txt"

# ---- The scratch root ---------------------------------------------------------

# Room for the release in place, the one staged and the download beside it.
mount -t tmpfs -o "size=$((4 * largest_size + 64))m,mode=0755" t42root "$root"
# shellcheck source=SCRIPTDIR/../tests/support/copy_program.sh
. "$here/../tests/support/copy_program.sh"
copy_program "$root" "$t42update" /usr/sbin/t42-update
copy_program "$root" "$unpacker" "$unpacker_path"
# The unpacker digests the firmware image through the shell.
for tool in sh md5sum; do copy_program "$root" "$(command -v "$tool")" "/usr/bin/$tool"; done
ln -s usr/bin "$root/bin"
mkdir -p "$root$tmp" "$root/dev" "$root/srv" "$root$(dirname "$pubkey")" \
  "$root$(dirname "$firmware")" "$root$(dirname "$manifest")"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$files/vendor.pem" 2>/dev/null
openssl pkey -in "$files/vendor.pem" -pubout -out "$root$pubkey"
head -c 65536 /dev/urandom >"$files/firmware"
if [[ $firmware != "$tmp"/* ]]; then cp "$files/firmware" "$root$firmware"; fi

# /tmp with room for the package and the payload both; the firmware image is
# bound in when the build places it there, so that /tmp holds only what the
# update puts in it.
mount -t tmpfs -o "size=$((3 * largest_size + 64))m,mode=1777" t42tmp "$root$tmp"
if [[ $firmware == "$tmp"/* ]]; then
  : >"$root$firmware"
  mount --bind "$files/firmware" "$root$firmware"
fi
mount -t tmpfs -o size=64k,mode=0755 t42dev "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
: >"$root/dev/kmsg"
mount -o remount,ro "$root"

# ---- Packages -------------------------------------------------------------------

# A release of eight random files of SIZE/8 MiB and a module list that loads
# nothing, packed and signed as PACKAGE-SIZE.dat and .sig.
for size in $sizes; do
  release=$files/release-$size
  mkdir -p "$release/opt/t42/data" "$release$(dirname "$manifest")"
  for n in 1 2 3 4 5 6 7 8; do
    head -c $((size * mib / 8)) /dev/urandom >"$release/opt/t42/data/file-$n.bin"
  done
  printf '# this update loads no module\n' >"$release$manifest"
  tar -C "$release" --owner=0 --group=0 -cf "$files/payload-$size.tar" opt "${manifest#/}"
  "$t42tool" pack --payload "$files/payload-$size.tar" --out "$files/package-$size.dat" \
    --firmware "$files/firmware" >/dev/null
  "$t42tool" sign --digest sha256 --key "$files/vendor.pem" --in "$files/package-$size.dat" \
    --out "$files/package-$size.sig"
  rm -rf "$release"
done

# ---- Runs -------------------------------------------------------------------------

# prepare SIZE WHERE TMP_BYTES: the state before a run, /tmp a tmpfs of
# TMP_BYTES; the package downloaded to /tmp (moved) or to /srv on / (copied).
# Fails when the download does not fit. Every run installs over the same
# release, which holds none of the bench's files.
prepare() {
  local from=$tmp status=0
  [[ $2 == copied ]] && from=/srv
  mount -o remount,rw "$root"
  rm -rf "$root/opt/t42/data" "$root/srv/"*
  find "$root$tmp" -mindepth 1 -maxdepth 1 ! -path "$root$firmware" -exec rm -rf {} +
  mount -o "remount,size=$3" "$root$tmp"
  { cp "$files/package-$1.dat" "$root$from/update.dat" &&
    cp "$files/package-$1.sig" "$root$from/update.sig"; } 2>/dev/null || status=$?
  mount -o remount,ro "$root"
  return $status
}

# apply WHERE [WRAPPER...]: t42-update apply of the download, through the
# wrapper when one is given; its lines in run.log.
apply() {
  local from=$tmp
  [[ $1 == copied ]] && from=/srv
  "${@:2}" env -i PATH=/usr/bin:/bin "$chroot" "$root" /usr/sbin/t42-update apply \
    "$from/update.dat" "$from/update.sig" >"$dir/run.log" 2>&1
}

# installed SIZE WHERE: whether the run installed the release, and moved or
# copied the download as the case says.
installed() {
  local verb=moved
  [[ $2 == copied ]] && verb=copied
  grep -q "^t42-update: $verb [^ ]* to $package_path\$" "$dir/run.log" &&
    cmp -s "$root/opt/t42/data/file-8.bin" <(tar -xOf "$files/payload-$1.tar" opt/t42/data/file-8.bin)
}

# sampled SIZE WHERE: one apply sampled by t42_tmpfs_peak on a roomy /tmp;
# prints the sampler's line.
sampled() {
  local status=0
  prepare "$1" "$2" $((3 * largest_size * mib + 64 * mib))
  apply "$2" "$sampler_file" "$root$tmp" "$dir/sample.txt" 20 || status=$?
  if ((status != 0)) || ! installed "$1" "$2"; then
    echo "apply_tmp_bench.sh: apply of the $1 MiB package ($2) failed (status $status):" >&2
    cat "$dir/run.log" >&2
    exit 1
  fi
  cat "$dir/sample.txt"
}

# smallest SIZE WHERE: the smallest /tmp, in whole pages, in which the apply
# completes (what no sample can miss), by bisection between the package's
# size and the package + 4 MiB; - when even that is too small.
smallest() {
  local page lo hi mid bytes
  page=$(getconf PAGESIZE)
  bytes=$(stat -c %s "$files/package-$1.dat")
  lo=$((bytes / page)) hi=$(((bytes + 4 * mib) / page + 1))
  fits() { prepare "$1" "$2" $(($3 * page)) && apply "$2" && installed "$1" "$2"; }
  if ! fits "$1" "$2" "$hi"; then
    echo -
    return
  fi
  while ((hi - lo > 1)); do
    mid=$(((lo + hi) / 2))
    if fits "$1" "$2" "$mid"; then hi=$mid; else lo=$mid; fi
  done
  echo $((hi * page))
}

printf 'payload_mib\tdownload\tpackage_bytes\tpeak\tstart\tend\tpeak_less_package_kib\tsamples\tseconds\tlongest_gap_us\tsmallest_tmp\tsmallest_less_package_kib\n' \
  >"$dir/apply-tmp.tsv"
{
  echo '| payload | download | package (KiB) | peak /tmp, sampled (KiB) | peak − package (KiB) | smallest /tmp − package (KiB) | goal: ≤ 2048 KiB |'
  echo '|---|---|---|---|---|---|---|'
} >"$dir/apply-tmp.md"
for size in $sizes; do
  package_bytes=$(stat -c %s "$files/package-$size.dat")
  for where in moved copied; do
    printf '\n== peak /tmp use of t42-update apply: %s MiB payload, download %s\n' "$size" "$where"
    best=""
    for ((i = 0; i < runs; i++)); do
      read -r peak start end samples seconds gap < <(sampled "$size" "$where")
      if [[ -z $best ]] || ((peak > ${best%% *})); then
        best="$peak $start $end $samples $seconds $gap"
      fi
    done
    read -r peak start end samples seconds gap <<<"$best"
    over=$(((peak - package_bytes) / 1024))
    least=$(smallest "$size" "$where")
    least_over=- met=no
    if [[ $least != - ]]; then
      least_over=$(((least - package_bytes) / 1024))
      ((peak - package_bytes <= 2 * mib && least - package_bytes <= 2 * mib)) && met=yes
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$where" "$package_bytes" \
      "$peak" "$start" "$end" "$over" "$samples" "$seconds" "$gap" "$least" "$least_over" \
      >>"$dir/apply-tmp.tsv"
    printf '| %s MiB | %s | %s | %s | %s | %s | %s |\n' "$size" "$where" \
      $((package_bytes / 1024)) $((peak / 1024)) "$over" "$least_over" "$met" >>"$dir/apply-tmp.md"
  done
done
rm -f "$dir/sample.txt" "$dir/run.log"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/conditions.txt"
umount -R "$root"
rm -rf "$work"
printf '\n'
cat "$dir/apply-tmp.md"
