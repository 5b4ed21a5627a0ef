#!/usr/bin/env bash
# Runs the example t42-install-release on a scratch root: a release installed
# and committed over another, the state printed, a refused archive.
#
# usage: install_release_cases.sh PROGRAM WORK
set -euo pipefail
program=$1 work=$2/cases
rm -rf "$work"
mkdir -p "$work/root/etc" "$work/release/etc" "$work/release/opt"
printf 'old\n' >"$work/root/etc/version"
printf 'new\n' >"$work/release/etc/version"
printf 'data\n' >"$work/release/opt/data"
tar -C "$work/release" -cf "$work/release.tar" etc opt
printf 'not a tar archive' >"$work/noise.tar"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[[ $("$program" "$work/root") == idle ]] || fail "a fresh root is not idle"
"$program" "$work/root" "$work/release.tar" || fail "the install failed"
cmp -s "$work/release/etc/version" "$work/root/etc/version" || fail "etc/version not replaced"
cmp -s "$work/release/opt/data" "$work/root/opt/data" || fail "opt/data not installed"
[[ $("$program" "$work/root") == idle ]] || fail "not idle after the commit"
if "$program" "$work/root" "$work/noise.tar" 2>"$work/noise.err"; then fail "noise installed"; fi
grep -q '^t42-install-release: ' "$work/noise.err" || fail "no reason for the refusal"
cmp -s "$work/release/etc/version" "$work/root/etc/version" || fail "the refusal changed the root"
status=0
"$program" 2>/dev/null || status=$?
((status == 2)) || fail "no arguments: exit status $status, expected 2"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all cases passed"
