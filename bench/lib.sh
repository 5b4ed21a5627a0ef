#!/usr/bin/env bash
# What scripts/bench.sh and its steps (bench/*_bench.sh) share: the
# settings, the paths of the bench build and its inputs, logging, the checks
# and hyperfine's options, the builds, the inputs, the wait for a quiet
# machine and the proof of a private mount namespace. Sourced, never run.
#
# The settings come from scripts/bench.sh's options, which it exports before
# it sources this file or starts a step:
#   T42_BENCH_SIZES      unpacker payload sizes in MiB
#   T42_BENCH_TOOL_SIZE  payload of the t42tool comparisons in MiB
#   T42_BENCH_RUNS       timed runs per command (empty: by size)
#   T42_BENCH_ROUNDS     rounds of the baseline comparison
#   T42_BENCH_OUT        results folder
#   T42_BENCH_BASELINE   the earlier commit of the baseline (empty: none)
# shellcheck disable=SC2034 # the paths and settings are used by the steps

readonly need="the bench steps run from scripts/bench.sh"
sizes=${T42_BENCH_SIZES:?$need}
tool_size=${T42_BENCH_TOOL_SIZE:?$need}
runs=${T42_BENCH_RUNS?$need}
rounds=${T42_BENCH_ROUNDS:?$need}
out=${T42_BENCH_OUT:?$need}
baseline=${T42_BENCH_BASELINE?$need}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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

# ---- logging and small helpers ----------------------------------------------

say() { printf '\n== %s\n' "$*"; }
q() { printf '%q' "$1"; }
load1() { cut -d' ' -f1 /proc/loadavg; }
loads() { cut -d' ' -f1-3 /proc/loadavg; }
largest() { printf '%s\n' "$@" | sort -n | tail -n 1; }
runs_for() {
  if [[ -n $runs ]]; then echo "$runs"
  elif (($1 <= 64)); then echo 15
  elif (($1 <= 256)); then echo 10
  else echo 5
  fi
}
# The scrambling offset K the bench tree was built with, for the openssl
# scripts that pack and unpack as the programs do.
scramble_k() { sed -n 's/^CRYPTO_SCRAMBLE_K:[A-Z]*=//p' "$build/CMakeCache.txt"; }

# check_same <what> <file> <file>: the commands compared must do the same job.
check_same() {
  if ! cmp -s "$2" "$3"; then
    echo "bench.sh: $1: $2 and $3 differ; the comparison would be void" >&2
    exit 1
  fi
}

# bench_hyperfine ARGS...: hyperfine as every comparison runs it, through
# bash, one warmup run first.
bench_hyperfine() { hyperfine --style basic --shell bash --warmup 1 "$@"; }

# ---- builds -----------------------------------------------------------------

# A Release tree in $build whose unpacker has its fixed paths in $run.
build_bench_tree() {
  say "building a Release tree in $build (unpacker paths in $run)"
  cmake --preset bench \
    -DUPDATER_PACKAGE_PATH="$run/updater_vane.dat" \
    -DUPDATER_PAYLOAD_PATH="$run/updater.tar" \
    -DUPDATER_PASSPHRASE_SOURCE="$run/zImage" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target updater_t42vane updater_t42vane_keep_package \
    t42_tmpfs_peak t42tool t42_codec_bench t42-update >/dev/null
}

# The unpacker of the baseline commit, its tree as it was committed, built
# with the same compiler and settings; rebuilt only when the commit changes.
build_baseline() {
  local commit k
  k=$(scramble_k)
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
}

# ---- inputs -----------------------------------------------------------------

# make_inputs "PACKAGE_SIZES": random payloads of every size, kept while
# their size is right; a firmware image, signing and package keys and a file
# key; and a package, with its session key and IV, for each package size.
make_inputs() {
  local package_sizes=$1 size file passphrase k
  k=$(scramble_k)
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
  # shellcheck disable=SC2086 # the sizes are a list
  for size in $(printf '%s\n' $package_sizes | sort -nu); do
    "$t42tool" pack --payload "$master/payload-$size.bin" --out "$master/package-$size.dat" \
      --firmware "$master/zImage" --key "$master/package-key.pem" >/dev/null
    # The session key and IV, for openssl enc -d alone on the bare ciphertext.
    bash "$unpack_sh" --session "$master/package-$size.dat" "$master/zImage" "$master" "$k" \
      >"$master/package-$size.session"
  done
}

# ---- a quiet machine ----------------------------------------------------------

# wait_for_quiet LOAD MINUTES: waits, checking every minute, until the
# 1-minute load is at most LOAD, for at most MINUTES minutes; sets waited to
# the minutes waited.
waited=0
wait_for_quiet() {
  local limit=$1 minutes=$2
  busy() { awk -v load="$(load1)" -v limit="$limit" 'BEGIN { exit !(load > limit) }'; }
  waited=0
  while busy && ((waited < minutes)); do
    ((waited == 0)) && say "waiting for the 1-minute load ($(load1)) to fall to $limit (at most $minutes min)"
    sleep 60
    waited=$((waited + 1))
  done
}
