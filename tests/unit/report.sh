# shellcheck shell=bash
# Reads the guest's console and the boot cases' results: each expected check
# must have printed "T42CHECK PASS <name>", and the main guest "T42UNIT
# DONE". Shows the console less the passed checks when something is missing,
# and writes "<passed> <failed>" to build/unit/result.txt. Sourced by run.sh;
# uses lib.sh's paths, boot_cases.sh's boot_results and run.sh's --only,
# power-cut, bench and boot-case options.
# shellcheck disable=SC2154 # lib.sh and run.sh set the variables it uses

# The checks the guest must report, in any order.
expected_checks() {
  if [[ -n $only ]]; then
    echo "$only"
    return
  fi
  if ((powercut_only || install_bench)); then
    ((!powercut_only)) || printf '%s\n' powercut_campaign powercut_install
    ((!install_bench)) || echo install_bench
    return
  fi
  local name
  while read -r name; do
    [[ -n $name && $name != \#* ]] || continue
    if is_boot_check "$name"; then ((boot_cases)) || continue
    else ((main_guest)) || continue
    fi
    printf '%s\n' "$name"
  done <"$unit_src/checks.txt"
  ((main_guest)) || return 0
  while read -r name _; do
    printf 'gtest:%s\n' "$(basename "$name")"
  done <"$rootfs/t42unit/gtests"
}

reported() { # PASS|FAIL NAME
  awk -v verdict="$1" -v name="$2" \
    '$1 == "T42CHECK" && $2 == verdict && $3 == name {found = 1} END {exit !found}' "$console.txt"
}

judge() {
  local passed=0 failed=0 failed_main=0 name
  # The main guest's console, then the boot cases' lines.
  { if ((main_guest)); then tr -d '\r' <"$console"; fi
    if ((boot_cases)) && [[ -f $boot_results ]]; then cat "$boot_results"; fi
  } >"$console.txt" 2>/dev/null || true
  grep -E '^T42CHECK (PASS|FAIL) ' "$console.txt" || true
  while read -r name; do
    if reported PASS "$name"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      is_boot_check "$name" || failed_main=$((failed_main + 1))
      reported FAIL "$name:" || printf 'T42CHECK FAIL %s: did not report\n' "$name"
    fi
  done < <(expected_checks)
  if ((main_guest)) && { ((failed_main)) || ! grep -q '^T42UNIT DONE' "$console.txt"; }; then
    printf '\nunit: the console less the passed checks (%s):\n' "$console"
    grep -v '^T42CHECK PASS ' "$console.txt" | tail -n 400 | sed 's/^/  > /'
  fi
  if ((boot_cases && failed > failed_main)); then
    printf 'unit: each boot case keeps its consoles in %s/cases/CASE/boot-N.log\n' "$boot_dir"
  fi
  if ((main_guest)) && ! grep -q '^T42UNIT DONE' "$console.txt"; then
    printf 'unit: the guest did not finish its run\n'
    failed=$((failed + 1))
  fi
  printf '%d %d\n' "$passed" "$failed" >"$result"
  printf 'unit: %d passed, %d failed\n' "$passed" "$failed"
  ((failed == 0))
}
