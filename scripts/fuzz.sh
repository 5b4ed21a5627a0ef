#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each one.
#
#   scripts/fuzz.sh                  smoke run, 10 seconds per target
#   scripts/fuzz.sh --long           600 seconds per target
#   scripts/fuzz.sh --seconds N      N seconds per target
#   scripts/fuzz.sh --coverage       no fuzzing: replays each target's corpus
#                                    in a coverage build and reports which
#                                    lines of lib/package and updater/ no
#                                    input reaches
#   scripts/fuzz.sh ... TARGET...    only these targets (e.g. fuzz_package)
#
# Each target starts from its seeds (fuzz/corpus/<target> in the tree, and
# the key-carrying seeds written at build time into build/fuzz/fuzz/seeds)
# plus what earlier runs found (build/fuzz/work/<target>, kept), with the
# dictionary fuzz/<name>.dict where there is one and an input size limit of
# its own. A finding stops that target, leaves the input in
# build/fuzz/artifacts/<target>/ and makes the script exit non-zero; copy the
# input into fuzz/corpus/<target>/ once the fault is fixed, as a regression
# seed.
#
# Writes one line per target to build/fuzz/summary.txt:
#   <target> <executions> <inputs per second> <ok|FINDING>
# --coverage writes build/fuzz-coverage/report.txt (llvm-cov's per-file
# table) and build/fuzz-coverage/unreached.txt (each line never run, as
# file:line: source).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
coverage=0
targets=()
while (($#)); do
  case "$1" in
    --long) seconds=600 ;;
    --seconds) seconds="$2"; shift ;;
    --coverage) coverage=1 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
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

# The largest input each target is given: room for a package with a
# traditional-PEM RSA-2048 key block (about 1.8 KB) and a payload of a few
# blocks, a package's opening, and a stream of many small pieces.
max_len() {
  case "$1" in
    fuzz_package) echo 8192 ;;
    fuzz_package_parser | fuzz_package_stream | fuzz_privkey) echo 4096 ;;
    *) echo 1024 ;;
  esac
}
# dict_of <target>: the dictionary file, or nothing.
dict_of() {
  case "$1" in
    fuzz_package*) echo fuzz/package.dict ;;
    *) [[ -f fuzz/${1#fuzz_}.dict ]] && echo "fuzz/${1#fuzz_}.dict" ;;
  esac
  return 0
}
# corpora_of <target>: its kept findings and its seed folders that exist.
corpora_of() {
  echo "$build/work/$1"
  for dir in "fuzz/corpus/${1#fuzz_}" "$build/fuzz/seeds/${1#fuzz_}"; do
    [[ -d "$dir" ]] && echo "$dir"
  done
  return 0
}

if ((coverage)); then
  # Source-based coverage of the same targets, without sanitizers: libFuzzer
  # runs every input of the corpora once (-runs=0) and the profile counts
  # what ran.
  cov=build/fuzz-coverage
  cmake -S . -B "$cov" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DT42_BUILD_FUZZERS=ON -DT42_FUZZ_COVERAGE=ON -DT42_BUILD_TESTS=OFF \
    -DT42_BUILD_MANPAGES=OFF -DT42_HARDENING=OFF >/dev/null
  cmake --build "$cov" -j "$(nproc)" --target "${targets[@]}" t42_fuzz_seeds
  # The seeds written into the fuzz build, if there is none yet: its keys
  # are fresh, like these.
  seeds=$build/fuzz/seeds
  [[ -d $seeds ]] || { mkdir -p "$build/fuzz"; cp -r "$cov/fuzz/seeds" "$seeds"; }
  rm -rf "$cov/profiles"
  mkdir -p "$cov/profiles"
  objects=()
  for target in "${targets[@]}"; do
    mapfile -t corpora < <(corpora_of "$target")
    mkdir -p "${corpora[0]}"
    echo "fuzz coverage: $target over ${corpora[*]}"
    LLVM_PROFILE_FILE="$cov/profiles/$target.profraw" \
      "$cov/fuzz/$target" "${corpora[@]}" -runs=0 -close_fd_mask=3 \
      -max_len="$(max_len "$target")" >"$cov/profiles/$target.log" 2>&1 ||
      { echo "fuzz.sh: $target failed over its corpus (log $cov/profiles/$target.log)" >&2; exit 1; }
    objects+=(-object "$cov/fuzz/$target")
  done
  llvm-profdata-14 merge -sparse "$cov"/profiles/*.profraw -o "$cov/fuzz.profdata"
  sources=(lib/package updater)
  llvm-cov-14 report "${objects[@]:1}" -instr-profile="$cov/fuzz.profdata" "${sources[@]}" \
    >"$cov/report.txt"
  # Lines with a count of 0, with their text.
  llvm-cov-14 export "${objects[@]:1}" -instr-profile="$cov/fuzz.profdata" -format=lcov \
    "${sources[@]}" |
    awk -v root="$PWD/" '
      /^SF:/ { file = substr($0, 4); if (index(file, root) == 1) file = substr(file, length(root) + 1) }
      /^DA:/ { split(substr($0, 4), f, ","); if (f[2] == 0) print file, f[1] }' |
    while read -r file line; do
      printf '%s:%s: %s\n' "$file" "$line" "$(sed -n "${line}p" "$file")"
    done >"$cov/unreached.txt"
  cat "$cov/report.txt"
  echo "fuzz coverage: $(wc -l <"$cov/unreached.txt") lines never reached, listed in $cov/unreached.txt"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

summary="$build/summary.txt"
: >"$summary"
status=0
for target in "${targets[@]}"; do
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mapfile -t corpora < <(corpora_of "$target")
  mkdir -p "${corpora[0]}" "$artifacts" "$(dirname "$log")"
  options=(-max_len="$(max_len "$target")")
  dict=$(dict_of "$target")
  [[ -n $dict ]] && options+=(-dict="$dict")

  echo "fuzz: $target for ${seconds}s"
  set +e
  # -close_fd_mask=3: the code under test prints on both streams; libFuzzer
  # and the sanitizers keep reporting on a copy of standard error.
  "$build/fuzz/$target" "${corpora[@]}" "${options[@]}" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  runs=${runs:-0}
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  rate=${rate:-0}
  if ((rc == 0)); then
    echo "$target $runs $rate ok" >>"$summary"
    echo "fuzz: $target: $runs executions ($rate/s), no finding"
  else
    status=1
    echo "$target $runs $rate FINDING" >>"$summary"
    echo "fuzz: $target: FINDING after $runs executions (exit $rc); log $log, input in $artifacts/" >&2
    grep -E -A 30 '^==[0-9]+==ERROR|fuzz check failed|deadly signal|^SUMMARY' "$log" | head -n 60 >&2 || true
  fi
done
exit "$status"
