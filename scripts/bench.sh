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
#                      against tar -x + sync of a release, 100,000 small
#                      entries and a Debian root, its peak space and RSS;
#                      t42-update verify against sha256sum),
#                      apply-tmp (bench/apply_tmp_bench.sh: peak /tmp use of
#                      the whole t42-update apply on a scratch root, 16 and
#                      64 MiB payloads), baseline (default: all; baseline
#                      with --baseline)
set -euo pipefail
# The steps are in bench/: lib.sh (what they share: settings, paths,
# logging, builds, inputs, the wait for a quiet machine), then one script per
# comparison, *_bench.sh, each started by step below; report.sh writes the
# summary.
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
  parts="unpacker tools codecs tmp-peak install apply-tmp"
  [[ -n $baseline ]] && parts+=" baseline"
fi
for part in $parts; do
  case $part in
    unpacker | tools | codecs | tmp-peak | install | apply-tmp | baseline) ;;
    *) echo "bench.sh: --only takes unpacker, tools, codecs, tmp-peak, install, apply-tmp and baseline" >&2; exit 2 ;;
  esac
done
has() { [[ " $parts " == *" $1 "* ]]; }
if has baseline && [[ -z $baseline ]]; then
  echo "bench.sh: the baseline part needs --baseline REV" >&2
  exit 2
fi
rounds=${rounds:-10}

export T42_BENCH_SIZES=$sizes T42_BENCH_TOOL_SIZE=$tool_size T42_BENCH_RUNS=$runs \
  T42_BENCH_ROUNDS=$rounds T42_BENCH_OUT=$out T42_BENCH_BASELINE=$baseline
# shellcheck source=SCRIPTDIR/../bench/lib.sh
source "$root/bench/lib.sh"

# step NAME [ARGS...]: runs bench/NAME_bench.sh.
step() { bash "$root/bench/$1_bench.sh" "${@:2}"; }

# measure FS: the unpacker and t42tool comparisons on whatever file system
# holds the run folder; FS names their results folder.
measure() {
  local fs=$1 dir=$out/$1
  rm -rf "$dir"
  mkdir -p "$dir" "$run"
  find "$run" -mindepth 1 -delete
  # The passphrase source sits where the unpacker's build setting says.
  cp "$master/zImage" "$run/zImage"
  {
    echo "file system: $(stat -f -c %T "$run") ($(findmnt -n -o SOURCE,FSTYPE --target "$run" | tr -s ' '))"
    echo "load at start: $(loads)"
  } >"$dir/conditions.txt"
  : >"$dir/memory.tsv"
  if has unpacker; then step unpacker "$fs"; fi
  if has tools; then step tools "$fs"; fi
  echo "load at end: $(loads)" >>"$dir/conditions.txt"
  find "$run" -mindepth 1 -delete
}

if $in_namespace; then
  # In a private mount namespace of this run's own (made and proven by the
  # helper): a tmpfs over the run folder, gone with the namespace.
  set -- "${args[@]}"
  # shellcheck source=SCRIPTDIR/../tests/support/own_mount_namespace.sh
  . "$root/tests/support/own_mount_namespace.sh"
  mkdir -p "$run"
  # shellcheck disable=SC2086 # the sizes are a list
  max=$(largest $sizes "$tool_size")
  mount -t tmpfs -o "size=$((3 * max + 1024))m,mode=0700" t42-bench "$run"
  if [[ $where != disk ]] && { has unpacker || has tools; }; then measure tmpfs; fi
  if has tmp-peak; then step tmp_peak; fi
  if has baseline; then step baseline; fi
  exit 0
fi

# ---- what the measurements need ---------------------------------------------

"$root/scripts/deps.sh" util-linux hyperfine gnuplot-nox libbenchmark-dev time jq
build_bench_tree
if has baseline; then build_baseline; fi
# The payloads, keys and packages, for the parts that unpack, encrypt or sign.
if has unpacker || has tools || has tmp-peak || has baseline; then
  package_sizes=$sizes
  has baseline && package_sizes+=" $tool_size"
  make_inputs "$package_sizes"
fi
wait_for_quiet "$wait_load" "$wait_minutes"

# ---- measurements ------------------------------------------------------------

mkdir -p "$out"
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
rm -rf "$out/tmpfs" "$out/disk" "$out/tmp-peak" "$out/baseline" "$out/apply-tmp"
if has codecs; then step codecs; fi

if { [[ $where != disk ]] && { has unpacker || has tools; }; } || has tmp-peak || has baseline; then
  ((EUID == 0)) || { echo "bench.sh: the tmpfs runs need root (a private mount namespace)" >&2; exit 1; }
  bash "$script" "${args[@]}" --in-namespace
fi
if [[ $where != tmpfs ]] && { has unpacker || has tools; }; then measure disk; fi

if has install; then
  ((EUID == 0)) || { echo "bench.sh: the install's space is measured on a tmpfs (root)" >&2; exit 1; }
  step install "${install_quick[@]}"
fi
if has apply-tmp; then
  ((EUID == 0)) || { echo "bench.sh: the apply's /tmp use is measured on a scratch root (root)" >&2; exit 1; }
  # It makes a private mount namespace of its own.
  step apply_tmp
fi

"$root/bench/report.sh" "$out" "$sizes" "$tool_size"
if [[ -f $out/unpacker-throughput.png ]]; then
  say "results: $out/summary.md and $out/unpacker-throughput.png"
else
  say "results: $out/summary.md"
fi
