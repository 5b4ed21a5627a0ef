#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each one.
#
#   scripts/fuzz.sh                  smoke run, 10 seconds per target
#   scripts/fuzz.sh --long           600 seconds per target
#   scripts/fuzz.sh --seconds N      N seconds per target
#   scripts/fuzz.sh ... TARGET...    only these targets (e.g. fuzz_package)
#
# Each target starts from its seeds (fuzz/corpus/<target> in the tree, and
# the key-carrying seeds written at build time into build/fuzz/fuzz/seeds)
# plus what earlier runs found (build/fuzz/work/<target>, kept). A finding
# stops that target, leaves the input in build/fuzz/artifacts/<target>/ and
# makes the script exit non-zero; copy the input into fuzz/corpus/<target>/
# once the fault is fixed, as a regression seed.
#
# Writes one line per target to build/fuzz/summary.txt:
#   <target> <executions> <ok|FINDING>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
targets=()
while (($#)); do
  case "$1" in
    --long) seconds=600 ;;
    --seconds) seconds="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

if ((${#targets[@]} == 0)); then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

summary="$build/summary.txt"
: >"$summary"
status=0
for target in "${targets[@]}"; do
  work="$build/work/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  corpora=("$work")
  for dir in "fuzz/corpus/$target" "$build/fuzz/seeds/${target#fuzz_}"; do
    [[ -d "$dir" ]] && corpora+=("$dir")
  done

  echo "fuzz: $target for ${seconds}s"
  set +e
  # -close_fd_mask=3: the code under test prints on both streams; libFuzzer
  # and the sanitizers keep reporting on a copy of standard error.
  "$build/fuzz/$target" "${corpora[@]}" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  runs=${runs:-0}
  if ((rc == 0)); then
    echo "$target $runs ok" >>"$summary"
    echo "fuzz: $target: $runs executions, no finding"
  else
    status=1
    echo "$target $runs FINDING" >>"$summary"
    echo "fuzz: $target: FINDING after $runs executions (exit $rc); log $log, input in $artifacts/" >&2
    grep -E -A 30 '^==[0-9]+==ERROR|fuzz check failed|deadly signal|^SUMMARY' "$log" | head -n 60 >&2 || true
  fi
done
exit "$status"
