#!/usr/bin/env bash
# Runs the example t42-install-release on a scratch root: a release installed
# and committed over another, the state printed, a refused archive.
#
# usage: install_release_cases.sh PROGRAM WORK
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
program=$1 work=$2/cases
rm -rf "$work"
mkdir -p "$work/root/etc" "$work/release/etc" "$work/release/opt"
printf 'old\n' >"$work/root/etc/version"
printf 'new\n' >"$work/release/etc/version"
printf 'data\n' >"$work/release/opt/data"
tar -C "$work/release" -cf "$work/release.tar" etc opt
printf 'not a tar archive' >"$work/noise.tar"

[[ $("$program" "$work/root") == idle ]] || check_fail "a fresh root is not idle"
"$program" "$work/root" "$work/release.tar" || check_fail "the install failed"
cmp -s "$work/release/etc/version" "$work/root/etc/version" || check_fail "etc/version not replaced"
cmp -s "$work/release/opt/data" "$work/root/opt/data" || check_fail "opt/data not installed"
[[ $("$program" "$work/root") == idle ]] || check_fail "not idle after the commit"
if "$program" "$work/root" "$work/noise.tar" 2>"$work/noise.err"; then check_fail "noise installed"; fi
grep -q '^t42-install-release: ' "$work/noise.err" || check_fail "no reason for the refusal"
cmp -s "$work/release/etc/version" "$work/root/etc/version" || check_fail "the refusal changed the root"
status=0
"$program" 2>/dev/null || status=$?
((status == 2)) || check_fail "no arguments: exit status $status, expected 2"

check_summary "all cases passed"
