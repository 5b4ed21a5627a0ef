#!/usr/bin/env bash
# Benchmarks of the unpacker and t42tool against the tools a user would
# otherwise use, as whole processes measured side by side with hyperfine, so
# that every figure comes with a ratio taken in the same run; plus the
# Google Benchmark microbenchmarks of the in-memory codecs.
#
# Installs what is missing (hyperfine, gnuplot, Google Benchmark, GNU time,
# jq), builds a Release tree in build/bench whose unpacker has its fixed
# paths in build/bench-data/run/, makes random payloads and packages in
# build/bench-data/master/, then measures twice: on a tmpfs mounted over the
# run folder inside a private mount namespace (the machine's own mounts are
# never touched), and on the ordinary file system. Then the peak use of /tmp
# while unpacking: each unpacker runs on a tmpfs of its own that holds only
# the package and the payload, sampled by t42_tmpfs_peak, and the smallest
# tmpfs in which each completes is found by bisection. With --baseline,
# the unpacker of an earlier commit is timed against this tree's. Results go
# to build/bench/results/: hyperfine's JSON, summary.md (tables, ratios,
# goals) and unpacker-throughput.png.
#
# usage: scripts/bench.sh [options]
#   --quick            small sizes (1, 4 and 16 MiB; tools on 16 MiB), 3 runs,
#                      no waiting: a check of the script, not a measurement
#   --sizes "A B C"    unpacker payload sizes in MiB (default "16 256 1024")
#   --tool-size N      payload of the t42tool comparisons in MiB (default 256)
#   --runs N           timed runs per command (default: 15, 10 or 5 by size)
#   --fs tmpfs|disk|both   where to measure (default both)
#   --wait-load L      first wait until the 1-minute load is at most L
#                      (default 0.7), checking every minute ...
#   --wait-minutes M   ... for at most M minutes (default 40; 0: do not wait)
#   --out DIR          results folder (default build/bench/results)
#   --baseline REV     also time the unpacker of commit REV (built with the
#                      same settings in build/bench-baseline/) against this
#                      tree's and this tree's with reclaim off, at the
#                      --tool-size payload on tmpfs, in rounds that rotate
#                      which one goes first
#   --rounds N         rounds of that comparison (default 10; --quick: 3),
#                      each of --runs runs per unpacker (default 5)
#   --only "PARTS"     measure only these of: unpacker (the unpacker against
#                      the openssl tools), tools (t42tool), codecs, tmp-peak,
#                      install (bench/install_bench.py: t42-update install
#                      against tar -x + sync, its peak space and RSS),
#                      baseline (default: all; baseline with --baseline)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
script=$root/scripts/bench.sh

sizes="16 256 1024"
tool_size=256
runs=""
where=both
wait_load=0.7
wait_minutes=40
out=$root/build/bench/results
baseline=""
rounds=""
parts=""
in_namespace=false
install_quick=()
args=("$@")

while (($#)); do
  case $1 in
    --quick) sizes="1 4 16" tool_size=16 runs=${runs:-3} rounds=${rounds:-3} wait_minutes=0
      install_quick=(--quick) ;;
    --sizes) sizes=$2; shift ;;
    --tool-size) tool_size=$2; shift ;;
    --runs) runs=$2; shift ;;
    --fs) where=$2; shift ;;
    --wait-load) wait_load=$2; shift ;;
    --wait-minutes) wait_minutes=$2; shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --baseline) baseline=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --only) parts=$2; shift ;;
    --in-namespace) in_namespace=true ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case $where in tmpfs | disk | both) ;; *) echo "bench.sh: --fs takes tmpfs, disk or both" >&2; exit 2 ;; esac
for n in $sizes $tool_size ${runs:-1} ${rounds:-1}; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: sizes, runs and rounds are positive whole numbers" >&2; exit 2; }
done
if [[ -z $parts ]]; then
  parts="unpacker tools codecs tmp-peak install"
  [[ -n $baseline ]] && parts+=" baseline"
fi
for part in $parts; do
  case $part in
    unpacker | tools | codecs | tmp-peak | install | baseline) ;;
    *) echo "bench.sh: --only takes unpacker, tools, codecs, tmp-peak, install and baseline" >&2; exit 2 ;;
  esac
done
has() { [[ " $parts " == *" $1 "* ]]; }
if has baseline && [[ -z $baseline ]]; then
  echo "bench.sh: the baseline part needs --baseline REV" >&2
  exit 2
fi
rounds=${rounds:-10}

build=$root/build/bench
data=$root/build/bench-data
master=$data/master
run=$data/run
updater=$build/updater/updater_t42vane
updater_keep=$build/bench/updater_t42vane_keep_package
sampler=$build/bench/t42_tmpfs_peak
t42tool=$build/tools/t42tool/t42tool
codec_bench=$build/bench/t42_codec_bench
base=$root/build/bench-baseline
old_updater=$base/build/updater/updater_t42vane
unpack_sh=$root/tests/interop/openssl_unpack.sh
pack_sh=$root/tests/interop/openssl_pack.sh
mib=1048576

say() { printf '\n== %s\n' "$*"; }
q() { printf '%q' "$1"; }
load1() { cut -d' ' -f1 /proc/loadavg; }
largest() { printf '%s\n' "$@" | sort -n | tail -n 1; }
runs_for() {
  if [[ -n $runs ]]; then echo "$runs"
  elif (($1 <= 64)); then echo 15
  elif (($1 <= 256)); then echo 10
  else echo 5
  fi
}

# ---- measuring, on whatever file system holds the run folder ---------------

# check_same <what> <file> <file>: the commands compared must do the same job.
check_same() {
  if ! cmp -s "$2" "$3"; then
    echo "bench.sh: $1: $2 and $3 differ; the comparison would be void" >&2
    exit 1
  fi
}

measure_unpacker() {
  local fs=$1 dir=$2 size=$3 k=$4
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

  hyperfine --style basic --shell bash --warmup 1 --runs "$(runs_for "$size")" \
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

measure_tools() {
  local fs=$1 dir=$2 size=$3 k=$4
  local plain=$run/plain.bin b32in=$run/b32in.bin ct=$run/ct.bin result=$run/out.bin
  local key_hex
  key_hex=$(cat "$master/file.key.hex")
  local zero_iv=00000000000000000000000000000000
  local prepare
  prepare="rm -f $(q "$result")"
  local hf=(hyperfine --style basic --shell bash --warmup 1 --runs "$(runs_for "$size")" --prepare "$prepare")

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
  hyperfine --style basic --shell bash --warmup 1 --runs "$(runs_for "$size")" \
    --prepare "rm -f $(q "$made")" --export-json "$dir/pack.json" \
    -n "t42tool pack" "$pack_cmd" \
    -n "openssl steps" "$steps_cmd" \
    -n "openssl steps + sync" "$steps_cmd && sync $(q "$made")"
  rm -f "$made" "$plain" "$result"
}

measure() {
  local fs=$1 dir=$out/$1 k
  k=$(sed -n 's/^CRYPTO_SCRAMBLE_K:[A-Z]*=//p' "$build/CMakeCache.txt")
  rm -rf "$dir"
  mkdir -p "$dir" "$run"
  find "$run" -mindepth 1 -delete
  # The passphrase source sits where the unpacker's build setting says.
  cp "$master/zImage" "$run/zImage"
  {
    echo "file system: $(stat -f -c %T "$run") ($(findmnt -n -o SOURCE,FSTYPE --target "$run" | tr -s ' '))"
    echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$dir/conditions.txt"
  : >"$dir/memory.tsv"
  local size
  if has unpacker; then
    for size in $sizes; do measure_unpacker "$fs" "$dir" "$size" "$k"; done
  fi
  if has tools; then measure_tools "$fs" "$dir" "$tool_size" "$k"; fi
  echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/conditions.txt"
  find "$run" -mindepth 1 -delete
}

# ---- peak use of /tmp while unpacking (inside the private mount namespace) --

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
  local k=$1 dir=$out/tmp-peak size bytes name status
  local peak start end samples seconds gap best smallest
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >"$dir/conditions.txt"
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
  echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/conditions.txt"
}

# ---- this tree's unpacker against an earlier commit's (in the namespace) ----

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
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >"$dir/conditions.txt"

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
    hyperfine --style basic --shell bash --warmup 1 --runs "${runs:-5}" \
      --export-json "$dir/round-$r.json" --prepare "$prepare" "${order[@]}"
    printf ' %s\n' "$(load1)" >>"$dir/load.txt"
  done
  echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/conditions.txt"
  find "$run" -mindepth 1 -delete
}

if $in_namespace; then
  # Inside the private mount namespace that the outer run made: a tmpfs over
  # the run folder, gone with the namespace.
  mkdir -p "$run"
  # shellcheck disable=SC2086 # the sizes are a list
  max=$(largest $sizes "$tool_size")
  mount -t tmpfs -o "size=$((3 * max + 1024))m,mode=0700" t42-bench "$run"
  k=$(sed -n 's/^CRYPTO_SCRAMBLE_K:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [[ $where != disk ]] && { has unpacker || has tools; }; then measure tmpfs; fi
  if has tmp-peak; then measure_tmp_peak "$k"; fi
  if has baseline; then measure_baseline; fi
  exit 0
fi

# ---- what the measurements need ---------------------------------------------

"$root/scripts/deps.sh" util-linux hyperfine gnuplot-nox libbenchmark-dev time jq

say "building a Release tree in $build (unpacker paths in $run)"
cmake --preset bench \
  -DUPDATER_PACKAGE_PATH="$run/updater_vane.dat" \
  -DUPDATER_PAYLOAD_PATH="$run/updater.tar" \
  -DUPDATER_PASSPHRASE_SOURCE="$run/zImage" >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater_t42vane updater_t42vane_keep_package \
  t42_tmpfs_peak t42tool t42_codec_bench t42-update >/dev/null
k=$(sed -n 's/^CRYPTO_SCRAMBLE_K:[A-Z]*=//p' "$build/CMakeCache.txt")

if has baseline; then
  # The earlier commit's tree as it was committed, built with the same
  # compiler and settings; rebuilt only when the commit changes.
  commit=$(git -C "$root" rev-parse --verify "$baseline^{commit}")
  say "building the unpacker of $baseline ($commit) in $base"
  if [[ ! -f $base/commit || $(cat "$base/commit") != "$commit" ]]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    git -C "$root" archive "$commit" | tar -x -C "$base/src"
    echo "$commit" >"$base/commit"
  fi
  cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DT42_BUILD_TESTS=OFF \
    -DT42_WARNINGS_AS_ERRORS=ON -DCRYPTO_SCRAMBLE_K="$k" \
    -DUPDATER_PACKAGE_PATH="$run/updater_vane.dat" \
    -DUPDATER_PAYLOAD_PATH="$run/updater.tar" \
    -DUPDATER_PASSPHRASE_SOURCE="$run/zImage" >/dev/null
  cmake --build "$base/build" -j "$(nproc)" --target updater_t42vane >/dev/null
fi

say "making inputs in $master"
mkdir -p "$master" "$out"
for size in $sizes $tool_size; do
  file=$master/payload-$size.bin
  if [[ ! -f $file || $(stat -c %s "$file") -ne $((size * mib)) ]]; then
    head -c $((size * mib)) /dev/urandom >"$file"
  fi
done
[[ -f $master/zImage ]] || head -c $((4 * mib)) /dev/urandom >"$master/zImage"
passphrase=$(md5sum "$master/zImage")
export T42_PASSPHRASE=${passphrase:0:32}
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$master/sign.pem" 2>/dev/null
openssl pkey -in "$master/sign.pem" -pubout -out "$master/sign.pub"
openssl pkey -in "$master/sign.pem" -aes-256-cbc -passout env:T42_PASSPHRASE \
  -out "$master/package-key.pem"
head -c 32 /dev/urandom >"$master/file.key"
od -An -v -tx1 "$master/file.key" | tr -d ' \n' >"$master/file.key.hex"
package_sizes=$sizes
has baseline && package_sizes+=" $tool_size"
# shellcheck disable=SC2086 # the sizes are a list
for size in $(printf '%s\n' $package_sizes | sort -nu); do
  "$t42tool" pack --payload "$master/payload-$size.bin" --out "$master/package-$size.dat" \
    --firmware "$master/zImage" --key "$master/package-key.pem" >/dev/null
  # The session key and IV, for openssl enc -d alone on the bare ciphertext.
  bash "$unpack_sh" --session "$master/package-$size.dat" "$master/zImage" "$master" "$k" \
    >"$master/package-$size.session"
done

# ---- a quiet machine ---------------------------------------------------------

waited=0
busy() { awk -v load="$(load1)" -v limit="$wait_load" 'BEGIN { exit !(load > limit) }'; }
while busy && ((waited < wait_minutes)); do
  ((waited == 0)) && say "waiting for the 1-minute load ($(load1)) to fall to $wait_load (at most $wait_minutes min)"
  sleep 60
  waited=$((waited + 1))
done

# ---- measurements ------------------------------------------------------------

{
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
  echo "memory: $(free -g | awk '/^Mem:/ { print $2 }') GiB"
  echo "kernel: $(uname -r)"
  # shellcheck disable=SC1091
  echo "os: $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "compiler: $(c++ --version | head -n 1)"
  echo "openssl: $(openssl version)"
  echo "coreutils: $(base32 --version | head -n 1)"
  echo "hyperfine: $(hyperfine --version)"
  echo "waited for a quiet machine: $waited min"
} >"$out/machine.txt"

# Each part's results are made anew; what a part not measured now left
# behind is dropped, so that the summary never mixes two runs.
rm -f "$out/codecs.json"
rm -rf "$out/tmpfs" "$out/disk" "$out/tmp-peak" "$out/baseline"
rm -f "$out/install.md" "$out/install.tsv"
if has codecs; then
  say "microbenchmarks of the codecs"
  "$codec_bench" --benchmark_min_time=0.5 --benchmark_out="$out/codecs.json" \
    --benchmark_out_format=json
fi

if { [[ $where != disk ]] && { has unpacker || has tools; }; } || has tmp-peak || has baseline; then
  ((EUID == 0)) || { echo "bench.sh: the tmpfs runs need root (a private mount namespace)" >&2; exit 1; }
  unshare --mount --propagation private -- bash "$script" "${args[@]}" --in-namespace
fi
if [[ $where != tmpfs ]] && { has unpacker || has tools; }; then measure disk; fi

if has install; then
  ((EUID == 0)) || { echo "bench.sh: the install's space is measured on a tmpfs (root)" >&2; exit 1; }
  say "t42-update install against tar -x + sync"
  python3 -B "$root/bench/install_bench.py" --t42-update "$build/t42-update/t42-update" \
    --sampler "$sampler" --out "$out" "${install_quick[@]}"
fi

"$root/bench/report.sh" "$out" "$sizes" "$tool_size"
if [[ -f $out/unpacker-throughput.png ]]; then
  say "results: $out/summary.md and $out/unpacker-throughput.png"
else
  say "results: $out/summary.md"
fi
