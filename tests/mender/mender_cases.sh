#!/bin/sh
# The Mender cases: the real Mender client, standalone, installs the
# artifacts of mender_fixtures.sh through the t42vane Update Module and
# t42-update onto /. Runs as root inside the root it updates: the emulated
# unit's own, or a scratch root on the host (scratch_root.sh). Needs mender,
# the module, t42-update, the client's settings in /etc/mender, a writable
# /tmp and data folder (/var/lib/mender).
#
# usage: mender_cases.sh FIXTURES
#
# Prints one line per case, "T42CHECK PASS mender_<case> (<n> s)" or
# "T42CHECK FAIL mender_<case>: <why>; <why>... (<n> s)" followed by the
# client's output, in this order: good, wrong_passphrase, tampered,
# module_fails, rollback, rolled_back_first, committed_first, other_device,
# foreign_key. Exit status 0 when all
# passed. The outputs stay in /tmp/mender-cases/.
# Its mounts stay in a mount namespace of its own; the helper and the
# harness lie beside it.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "$0")/check.sh"
check_tag=T42CHECK
fixtures=$1
# shellcheck source=/dev/null
. "$fixtures/cases.env"
out=/tmp/mender-cases
mkdir -p "$out"
# The t42-update that the installed module runs.
t42_update=$(sed -n "s/^t42_update='\(.*\)'$/\1/p" /usr/share/mender/modules/v3/t42vane)
t42_status() { "$t42_update" status 2>/dev/null; }
# The packages are signed with the fixtures' vendor key: when the root trusts
# another, the fixtures' key stands in for it during the cases.
if ! cmp -s "$fixtures/vendor-pubkey.pem" "$PUBKEY"; then
  mount --bind "$fixtures/vendor-pubkey.pem" "$PUBKEY" || die "cannot bind $PUBKEY"
  trap 'umount "$PUBKEY"' EXIT
fi

# Every path on / but the state folder of t42-update, with its type and mode,
# owner, size, link target and (but for folders) modification time, and the
# digest of every file under /etc and /opt: what a release changes, and what
# a rollback must give back exactly. Other file systems (/tmp, /data,
# /proc...) are left out.
root_state() { # FILE
  root_dev=$(stat -c %d /)
  find / -xdev -path /.t42-update -prune -o -exec stat -c '%d %n %f %u %g %s %Y %N' {} + |
    awk -v root="$root_dev" '$1 == root && $2 != "/" {
      if (length($3) == 4 && substr($3, 1, 1) == "4") $7 = "-"
      print }' >"$1"
  find /etc /opt -xdev -type f -exec md5sum {} + 2>/dev/null | sort -k 2 >>"$1"
}

# Runs mender with ARGUMENTS, its output into CASE.STEP; sets status.
mender_run() { # STEP ARGUMENT...
  step=$1
  shift
  status=0
  mender --no-syslog "$@" >"$out/$name.$step" 2>&1 || status=$?
}

shown_artifact() { mender --no-syslog show-artifact 2>/dev/null; }

start() { # CASE
  name=$1
  check_begin "mender_$name"
  artifact_before=$(shown_artifact)
  root_state "$out/$name.before"
}

# / is as it was before the case, and t42-update is idle.
expect_unchanged() {
  root_state "$out/$name.after"
  if ! diff "$out/$name.before" "$out/$name.after" >"$out/$name.diff"; then
    check_fail "/ changed: $(sed -n 's/^[<>] [^/]*\(\/[^ ]*\).*/\1/p' "$out/$name.diff" |
      sort -u | head -n 3 | tr '\n' ' ')"
  fi
  [ ! -e /opt/t42/must-not-appear ] || check_fail "the refused payload is on /"
  [ "$(t42_status)" = idle ] || check_fail "t42-update status: $(t42_status)"
  [ "$(shown_artifact)" = "$artifact_before" ] || check_fail "mender show-artifact: '$(shown_artifact)'"
}

# The install failed and the client said so.
expect_install_failed() {
  [ "$status" != 0 ] || check_fail "mender install succeeded"
  grep -q 'Installation failed' "$out/$name.install" || check_fail "mender reported no failed installation"
}

# The client refused the artifact before the module ran.
expect_refused() { # TEXT
  [ "$status" != 0 ] || check_fail "mender install succeeded"
  grep -q "$1" "$out/$name.install" || check_fail "mender did not say '$1'"
  ! grep -q 't42vane:' "$out/$name.install" || check_fail "the Update Module ran"
}

# The release's files are on /.
expect_release() { # FIXTURE
  for file in etc/t42/version "opt/t42/mender-$1.bin"; do
    cmp -s "$fixtures/$1/$file" "/$file" || check_fail "/$file is not the release's"
  done
}

report() {
  check_result "$(check_seconds)"
  if [ "$check_verdict" = FAIL ]; then
    echo "T42LOG mender_$name (the client's output):"
    for file in "$out/$name".*; do
      case $file in *.before | *.after) continue ;; esac
      echo "-- ${file##*/}" | check_show
      check_show "$file"
    done
  fi
}

start good
mender_run install install "$fixtures/good.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
expect_release good
[ "$(t42_status)" = uncommitted ] || check_fail "not uncommitted after the install"
grep -q 't42vane: t42-update apply --no-commit' "$out/$name.install" ||
  check_fail "the module's lines are not in the client's log"
mender_run commit commit
[ "$status" = 0 ] || check_fail "mender commit: exit status $status"
[ "$(t42_status)" = idle ] || check_fail "t42-update not idle after the commit"
[ "$(shown_artifact)" = mender-good ] || check_fail "mender show-artifact: '$(shown_artifact)'"
expect_release good
report

for case in wrong_passphrase tampered; do
  start "$case"
  mender_run install install "$fixtures/$case.mender"
  expect_install_failed
  grep -q 't42vane: t42-update apply failed with exit status' "$out/$name.install" ||
    check_fail "the module did not report t42-update's failure"
  expect_unchanged
  report
done

# The release installs, its module does not load: the release is undone
# (by t42-update or by the module's ArtifactRollback) and Mender reports it.
start module_fails
mender_run install install "$fixtures/module_fails.mender"
expect_install_failed
grep -q 't42-update: module .* failed to load' "$out/$name.install" ||
  check_fail "t42-update's reason is not in the client's log"
grep -q 't42vane: t42-update rollback\|t42vane: nothing installed to roll back' "$out/$name.install" ||
  check_fail "the module's ArtifactRollback did not run"
expect_unchanged
report

start rollback
mender_run install install "$fixtures/second.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
expect_release second
mender_run rollback rollback
[ "$status" = 0 ] || check_fail "mender rollback: exit status $status"
expect_unchanged
report

# The unit rolled the release back before the client's commit (its health
# check failed, or the boot-time recover gave up on it): the client is told
# that the commit failed, and / holds the release before it.
start rolled_back_first
mender_run install install "$fixtures/second.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
# What the module answers the client after a reboot, before and after the
# unit's own rollback: the payload's folder is where ArtifactInstall left
# its mark.
module=/usr/share/mender/modules/v3/t42vane
mark=$(find /var/lib/mender/ -name t42vane-installing 2>/dev/null | head -n 1)
files=${mark%/tmp/t42vane-installing}
if [ -z "$mark" ]; then
  check_fail "no mark of the module's ArtifactInstall under /var/lib/mender"
else
  "$module" ArtifactVerifyReboot "$files" >"$out/$name.verify-before" 2>&1 ||
    check_fail "ArtifactVerifyReboot failed on the release as installed"
fi
"$t42_update" rollback >"$out/$name.unit" 2>&1 || check_fail "t42-update rollback failed"
if [ -n "$mark" ]; then
  if "$module" ArtifactVerifyReboot "$files" >"$out/$name.verify-after" 2>&1; then
    check_fail "ArtifactVerifyReboot succeeded for a release that the unit rolled back"
  fi
  grep -q 't42vane: the release did not come up after the reboot' "$out/$name.verify-after" ||
    check_fail "ArtifactVerifyReboot did not say that the release did not come up"
fi
mender_run commit commit
[ "$status" != 0 ] || check_fail "mender commit succeeded for a release that the unit rolled back"
expect_unchanged
report

# The unit's health check committed the release before the client's commit:
# the client is told that the commit succeeded, as it did.
start committed_first
mender_run install install "$fixtures/second.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
"$t42_update" commit >"$out/$name.unit" 2>&1 || check_fail "t42-update commit failed"
mender_run commit commit
[ "$status" = 0 ] || check_fail "mender commit: exit status $status"
grep -q 't42vane: the release was committed already' "$out/$name.commit" ||
  check_fail "the module did not say that the release was committed already"
[ "$(t42_status)" = idle ] || check_fail "t42-update status: $(t42_status)"
[ "$(shown_artifact)" = mender-second ] || check_fail "mender show-artifact: '$(shown_artifact)'"
expect_release second
report

start other_device
mender_run install install "$fixtures/other_device.mender"
expect_refused "not compatible"
expect_unchanged
report

start foreign_key
mender_run install install "$fixtures/foreign_key.mender"
expect_refused "verification"
expect_unchanged
report

check_exit
