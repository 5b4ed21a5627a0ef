#!/usr/bin/env bash
# The whole test run (the README's test command; CI runs it through .ci/run).
# Installs what is missing, then builds and runs, in this order:
#   host     default preset: GCC, Release; includes the valgrind memcheck runs
#   roots    tests/rootfs/: two Debian 12 roots built with mmdebstrap (cached in
#            build/debian-roots), installed over each other by the default
#            build's t42-update and compared with GNU tar's extraction
#   faults   tests/faults/run.sh: the default build's unpacker and t42tool pack
#            under strace, one system call failed per run; t42-update install,
#            recover, rollback and commit killed at their calls
#   asan     asan preset: clang, AddressSanitizer + UndefinedBehaviorSanitizer,
#            no recovery
#   armhf    armhf preset: Debian's cross GCC; the same suite as ARM programs
#            under qemu-arm
#   package  tests/packaging/check_packages.sh: the Debian packages for this
#            machine and armhf, lintian, hardening-check, installed and run
#   fuzz     fuzz preset: clang + libFuzzer; each target briefly (smoke run;
#            scripts/fuzz.sh --long for a real campaign)
#   unit     tests/unit/run.sh: boots the armhf build on an emulated 32-bit
#            ARM machine with UBIFS at / and /data and checks it there
# Every stage runs even when an earlier one failed. The script ends with a
# summary and exits non-zero if anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${T42_FUZZ_SECONDS:-10}

scripts/deps.sh || { echo "test.sh: installing dependencies failed" >&2; exit 1; }
mkdir -p build

summary=()
failed_stages=()
total_passed=0
total_failed=0
total_skipped=0

# record <stage> <ok> <line>
record() {
  summary+=("$(printf '%-7s %s' "$1" "$3")")
  [[ "$2" == ok ]] || failed_stages+=("$1")
}

# run_suite <preset>: configure, build and ctest one preset.
run_suite() {
  local preset=$1 start=$SECONDS log="build/$1-ctest.log"
  echo "==== $preset: configure and build"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j "$jobs"; then
    record "$preset" fail "build FAILED"
    return
  fi
  echo "==== $preset: tests"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local total failed skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log")
  total=${total:-0} failed=${failed:-0}
  local passed=$((total - failed - skipped))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  local line="$passed passed, $failed failed, $skipped skipped ($((SECONDS - start))s)"
  if ((rc == 0 && total > 0)); then
    record "$preset" ok "$line"
  else
    record "$preset" fail "$line FAILED (ctest exit $rc)"
  fi
}

run_suite default

echo "==== roots: Debian-built roots installed by t42-update (tests/rootfs/)"
roots_start=$SECONDS
rm -f build/rootfs-test/result.txt
roots_status=0
tests/rootfs/debian_roots.sh || roots_status=$?
if ((roots_status == 0)); then
  tests/rootfs/debian_roots_test.sh build/default/t42-update/t42-update \
    --totals build/rootfs-test/result.txt || roots_status=$?
fi
if ((roots_status == 77)); then
  total_skipped=$((total_skipped + 1))
  record roots ok "skipped ($((SECONDS - roots_start))s)"
else
  read -r roots_passed roots_failed <build/rootfs-test/result.txt 2>/dev/null ||
    { roots_passed=0; roots_failed=1; }
  total_passed=$((total_passed + roots_passed))
  total_failed=$((total_failed + roots_failed))
  if ((roots_status == 0)); then roots_result=ok; else roots_result=fail; fi
  record roots "$roots_result" "$roots_passed passed, $roots_failed failed ($((SECONDS - roots_start))s)"
fi

echo "==== faults: every system call failed in turn (tests/faults/run.sh)"
faults_start=$SECONDS
if tests/faults/run.sh; then faults_result=ok; else faults_result=fail; fi
read -r faults_passed faults_failed <build/faults/result.txt 2>/dev/null || { faults_passed=0; faults_failed=1; }
total_passed=$((total_passed + faults_passed))
total_failed=$((total_failed + faults_failed))
record faults "$faults_result" "$faults_passed passed, $faults_failed failed ($((SECONDS - faults_start))s)"

run_suite asan
run_suite armhf

echo "==== package: the Debian packages (tests/packaging/check_packages.sh)"
package_start=$SECONDS
rm -f build/package-check/result.txt
if tests/packaging/check_packages.sh; then package_result=ok; else package_result=fail; fi
read -r package_passed package_failed <build/package-check/result.txt 2>/dev/null ||
  { package_passed=0; package_failed=1; }
total_passed=$((total_passed + package_passed))
total_failed=$((total_failed + package_failed))
record package "$package_result" \
  "$package_passed passed, $package_failed failed ($((SECONDS - package_start))s)"

echo "==== fuzz: smoke runs, ${fuzz_seconds}s per target"
fuzz_start=$SECONDS
if scripts/fuzz.sh --seconds "$fuzz_seconds"; then fuzz_result=ok; else fuzz_result=fail; fi
fuzz_lines=()
if [[ -f build/fuzz/summary.txt ]]; then
  while read -r target runs rate verdict; do
    fuzz_lines+=("$(printf '         %-20s %10s executions %8s/s  %s' "$target" "$runs" "$rate" "$verdict")")
  done <build/fuzz/summary.txt
fi
record fuzz "$fuzz_result" "${#fuzz_lines[@]} targets, $fuzz_result ($((SECONDS - fuzz_start))s)"

echo "==== unit: the emulated ARM unit (tests/unit/run.sh)"
unit_start=$SECONDS
rm -f build/unit/result.txt
if tests/unit/run.sh; then unit_result=ok; else unit_result=fail; fi
read -r unit_passed unit_failed <build/unit/result.txt 2>/dev/null || { unit_passed=0; unit_failed=1; }
total_passed=$((total_passed + unit_passed))
total_failed=$((total_failed + unit_failed))
record unit "$unit_result" "$unit_passed passed, $unit_failed failed ($((SECONDS - unit_start))s)"

echo
echo "==== summary (total ${SECONDS}s)"
for line in "${summary[@]}"; do echo "$line"; done
for line in "${fuzz_lines[@]}"; do echo "$line"; done
if ((${#failed_stages[@]})); then
  echo "FAILED: ${failed_stages[*]}"
fi
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
((${#failed_stages[@]} == 0))
