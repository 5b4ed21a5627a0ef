#!/usr/bin/env bash
# Fault injection: runs updater_t42vane and t42tool pack under strace, failing
# one system call at a time (every call the programs make, each occurrence up
# to a sample for frequent ones, every one that touches the payload, the
# package or the output), and checks what each run leaves behind; then kills
# t42-update's transactional install, recover, rollback and commit at their
# system calls, fails the calls of the install's switch, of recover and of
# rollback with ENOSPC, EIO and EDQUOT, lets a user without privileges plant
# objects while the install is stopped and races two installs for the lock,
# and checks that the root holds one whole release afterwards, with plain
# tar -x as the control (tests/faults/install_faults.py).
#
# usage: tests/faults/run.sh [--build DIR] [--quick] [--only CLASS]... [--case ID]
#   --build DIR   the build tree whose programs are tried (default build/default;
#                 configured with the default preset when missing, and the
#                 programs brought up to date)
#   --quick       a smaller sample: at most 3 occurrences of a call, one error
#                 per call, none of the dynamic loader's calls; for the install,
#                 2 interruption points for recover and no rollback after each
#                 kill, and its failing calls sampled by name
#   --only CLASS  run one class of CLASSES in tests/faults/fault_table.py, or
#                 of CLASSES in tests/faults/install_table.py (install-...)
#   --case ID     run one case (as a violation names it) and show its strace
#                 log, output and verdict
#
# The programs run in a private mount namespace with a tmpfs at each folder of
# the unpacker's fixed paths (the machine's own /tmp is never touched), and
# the install's root on a tmpfs at build/faults/install. The reports go to
# build/faults/report.txt and install-report.txt, "<passed> <failed>" of both
# to build/faults/result.txt, the logs of each violation to
# build/faults/violations/ and install-violations/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The harnesses mount, each in a namespace of its own below this one.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$repo/tests/support/own_mount_namespace.sh"
build=$repo/build/default
common=() unpacker=() install=()
run_unpacker=true run_install=true one_case=false
only() { # only <install|unpacker>: the first --only or --case picks the scripts
  if [[ ${#unpacker[@]} -eq 0 && ${#install[@]} -eq 0 ]]; then
    run_unpacker=false run_install=false
  fi
  if [[ $1 == install ]]; then run_install=true; else run_unpacker=true; fi
}
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --quick) common+=("$1"); shift ;;
    --only|--case)
      [[ $1 == --case ]] && one_case=true
      if [[ $2 == install* ]]; then only install; install+=("$1" "$2")
      else only unpacker; unpacker+=("$1" "$2"); fi
      shift 2 ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "faults: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

"$repo/scripts/deps.sh" strace python3 util-linux mount tar coreutils
if [[ ! -f $build/CMakeCache.txt ]]; then
  [[ $build == "$repo/build/default" ]] || { echo "faults: no build in $build" >&2; exit 2; }
  (cd "$repo" && cmake --preset default)
fi
cmake --build "$build" -j "$(nproc)" --target updater_t42vane t42tool t42-update

out=$repo/build/faults
mkdir -p "$out"
rm -f "$out/result.txt" "$out/install-result.txt"
status=0
passed=0 failed=0
if $run_unpacker; then
  unshare --mount --propagation private \
    python3 -B "$repo/tests/faults/faults.py" --build "$build" "${common[@]}" "${unpacker[@]}" ||
    status=1
  read -r p f 2>/dev/null <"$out/result.txt" || { p=0 f=1; }
  passed=$((passed + p)) failed=$((failed + f))
fi
if $run_install; then
  unshare --mount --propagation private \
    python3 -B "$repo/tests/faults/install_faults.py" --build "$build" "${common[@]}" \
    "${install[@]}" || status=1
  read -r p f 2>/dev/null <"$out/install-result.txt" || { p=0 f=1; }
  passed=$((passed + p)) failed=$((failed + f))
fi
# A single case counts nothing.
if $one_case; then rm -f "$out/result.txt"; else echo "$passed $failed" >"$out/result.txt"; fi
exit "$status"
