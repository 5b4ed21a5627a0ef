#!/usr/bin/env bash
# The Mender cases on the host: the machine's real Mender client (amd64),
# standalone, installs artifacts through the t42vane Update Module and the
# real t42-update and updater_t42vane, chrooted into a scratch root on tmpfs
# in a private mount namespace (scratch_root.sh), where t42-update updates
# "/" and remounts it as on the unit. mender_cases.sh runs the cases there.
# Needs root and mount namespaces; exits 77 (skipped) without them.
#
# usage: host_cases.sh WORK T42TOOL T42VANE_GEN MODULE T42_UPDATE UNPACKER
#                      FIRMWARE PUBKEY MODULE_LIST T42_UPDATE_AT UNPACKER_AT
#   WORK         a folder for the fixtures and the mounts (made anew)
#   T42TOOL, T42VANE_GEN, MODULE, T42_UPDATE, UNPACKER   the programs to test
#   FIRMWARE, PUBKEY, MODULE_LIST   t42-update's and the unpacker's settings
#                (UPDATER_PASSPHRASE_SOURCE, T42_UPDATE_PUBKEY, T42_UPDATE_MODULE_LIST)
#   T42_UPDATE_AT, UNPACKER_AT      where the module finds t42-update and
#                t42-update the unpacker (MENDER_T42_UPDATE_PROGRAM, T42_UPDATE_UNPACKER)
# Prints the cases' T42CHECK lines; exits non-zero unless all passed.
set -euo pipefail

(($# == 11)) || { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$here/../support/check.sh"
work=$(realpath -m "$1")
export MODULE=$4 T42_UPDATE=$5 UNPACKER=$6 FIRMWARE=$7 PUBKEY=$8
export T42_UPDATE_AT=${10} UNPACKER_AT=${11}
module_list=$9

check_needs_mount_namespace
command -v mender >/dev/null || die "no mender client (scripts/deps.sh)"

rm -rf "$work"
mkdir -p "$work"
export FIXTURES=$work/fixtures FIRMWARE_FILE=$work/firmware CASES=$here/mender_cases.sh
head -c 1000003 /dev/urandom >"$FIRMWARE_FILE"
"$here/mender_fixtures.sh" "$FIXTURES" "$FIRMWARE_FILE" "$PUBKEY" "$module_list" "$3" "$2"

status=0
"$here/scratch_root.sh" "$work/mounts" "$here/host_setup.sh" -- \
  /bin/sh /mender_cases.sh /fixtures >"$work/cases.log" 2>&1 || status=$?
cat "$work/cases.log"
[ "$status" = 0 ] || check_fail "the cases ended with exit status $status"
expected="good wrong_passphrase tampered module_fails rollback rolled_back_first committed_first
  other_device foreign_key commit_busy cut_after_commit_point second_deployment commit_before_reboot
  script_refused"
for case in $expected; do
  grep -q "^T42CHECK PASS mender_$case " "$work/cases.log" || check_fail "mender_$case did not pass"
done
check_exit
