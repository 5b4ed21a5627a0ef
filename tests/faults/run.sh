#!/usr/bin/env bash
# Fault injection: runs updater_t42vane and t42tool pack under strace, failing
# one system call at a time (every call the programs make, each occurrence up
# to a sample for frequent ones, every one that touches the payload, the
# package or the output), and checks what each run leaves behind.
#
# usage: tests/faults/run.sh [--build DIR] [--quick] [--only CLASS]... [--case ID]
#   --build DIR   the build tree whose programs are tried (default build/default;
#                 configured with the default preset when missing, and the two
#                 programs brought up to date)
#   --quick       a smaller sample: at most 3 occurrences of a call, one error
#                 per call, none of the dynamic loader's calls
#   --only CLASS  run one class of the table in tests/faults/faults.py
#   --case ID     run one case (as a violation names it) and show its strace
#                 log, output and verdict
#
# The programs run in a private mount namespace with a tmpfs at each folder of
# the unpacker's fixed paths (the machine's own /tmp is never touched). The
# report goes to build/faults/report.txt, "<passed> <failed>" to
# build/faults/result.txt, the logs of each violation to build/faults/violations/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$repo/build/default
args=()
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --quick) args+=("$1"); shift ;;
    --only|--case) args+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "faults: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

"$repo/scripts/deps.sh" strace python3 util-linux mount
if [[ ! -f $build/CMakeCache.txt ]]; then
  [[ $build == "$repo/build/default" ]] || { echo "faults: no build in $build" >&2; exit 2; }
  (cd "$repo" && cmake --preset default)
fi
cmake --build "$build" -j "$(nproc)" --target updater_t42vane t42tool

rm -f "$repo/build/faults/result.txt"
exec unshare --mount --propagation private \
  python3 -B "$repo/tests/faults/faults.py" --build "$build" "${args[@]}"
