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
# foreign_key, commit_busy, cut_after_commit_point, second_deployment,
# commit_before_reboot, module_loaded_reboot (only when the fixtures carry
# a kernel module, LOADED_MODULE in cases.env: on the unit, not on the
# host's scratch root), script_refused. Exit status 0 when all passed. The
# outputs stay in /tmp/mender-cases/.
#
# The client is mender-update (4.x and later) when it is there, and mender
# (3.x, standalone, as Debian packages it) otherwise; only 3.x has been run.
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
module=/usr/share/mender/modules/v3/t42vane
# The t42-update that the installed module runs, and the folder where it
# keeps the record of a deployment.
t42_update=$(sed -n "s/^t42_update='\(.*\)'$/\1/p" "$module")
record=$(sed -n "s/^state_dir='\(.*\)'$/\1/p" "$module")/deployment
t42_status() { "$t42_update" status 2>/dev/null; }
# The client's folder of this deployment's payload, as it gives it to the
# module.
payload_tree=/var/lib/mender/modules/v3/payloads/0000/tree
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

if command -v mender-update >/dev/null 2>&1; then
  client=mender-update
  client_run() { mender-update "$@"; }
else
  client=mender
  client_run() { mender --no-syslog "$@"; }
fi

# Runs the client with ARGUMENTS, its output into CASE.STEP; sets status.
# mender-update's install exits with 4 when the artifact asks for a reboot:
# installed, as 0 is.
mender_run() { # STEP ARGUMENT...
  step=$1
  shift
  status=0
  client_run "$@" >"$out/$name.$step" 2>&1 || status=$?
  if [ "$client" = mender-update ] && [ "$1" = install ] && [ "$status" = 4 ]; then status=0; fi
}

shown_artifact() { client_run show-artifact 2>/dev/null; }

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
    # GNU diff writes "< " and "> " lines, busybox's (on the unit) "-" and "+".
    check_fail "/ changed: $(sed -n -e '/^--- /d' -e '/^+++ /d' \
      -e 's/^[-+<>] \{0,1\}[^/]*\(\/[^ ]*\).*/\1/p' "$out/$name.diff" |
      sort -u | head -n 3 | tr '\n' ' ')"
  fi
  [ ! -e /opt/t42/must-not-appear ] || check_fail "the refused payload is on /"
  [ "$(t42_status)" = idle ] || check_fail "t42-update status: $(t42_status)"
  [ "$(shown_artifact)" = "$artifact_before" ] || check_fail "mender show-artifact: '$(shown_artifact)'"
  [ ! -e "$record" ] || check_fail "the module's record stays"
}

# The install failed and the client said so.
expect_install_failed() {
  [ "$status" != 0 ] || check_fail "mender install succeeded"
  [ "$client" != mender ] || grep -q 'Installation failed' "$out/$name.install" ||
    check_fail "mender reported no failed installation"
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
grep -q "t42vane: t42-update rollback\|t42vane: the release before this artifact's is in place" \
  "$out/$name.install" ||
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
# unit's own rollback, in the payload's folder of the deployment.
grep -qx 'artifact=mender-second' "$record" 2>/dev/null || check_fail "no record of the deployment in $record"
"$module" ArtifactVerifyReboot "$payload_tree" >"$out/$name.verify-before" 2>&1 ||
  check_fail "ArtifactVerifyReboot failed on the release as installed"
"$t42_update" rollback >"$out/$name.unit" 2>&1 || check_fail "t42-update rollback failed"
if "$module" ArtifactVerifyReboot "$payload_tree" >"$out/$name.verify-after" 2>&1; then
  check_fail "ArtifactVerifyReboot succeeded for a release that the unit rolled back"
fi
grep -q 't42vane: the release did not come up after the reboot' "$out/$name.verify-after" ||
  check_fail "ArtifactVerifyReboot did not say that the release did not come up"
mender_run commit commit
[ "$status" != 0 ] || check_fail "mender commit succeeded for a release that the unit rolled back"
expect_unchanged
report

# The unit's health check committed the release before the client's commit:
# a rollback fails, and the client is told that the commit succeeded, as it
# did.
start committed_first
mender_run install install "$fixtures/second.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
"$t42_update" commit >"$out/$name.unit" 2>&1 || check_fail "t42-update commit failed"
# A committed release cannot be undone: the module's rollback says so.
if "$module" ArtifactRollback "$payload_tree" >"$out/$name.rollback" 2>&1; then
  check_fail "ArtifactRollback succeeded for a committed release"
fi
grep -q 't42vane: the release that this artifact installed is committed' "$out/$name.rollback" ||
  check_fail "ArtifactRollback did not say that the release is committed"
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

# A release that replaces a file that a running program holds open: the
# commit removes the old file for good, and / cannot be made read-only
# again while the program runs (t42-update commit exits with 8). The
# commit happened: the client records the artifact, and the module says
# that / stays read-write.
start commit_busy
sleep 600 3</opt/t42/mender-second.bin &
holder=$!
mender_run install install "$fixtures/third.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
mender_run commit commit
[ "$status" = 0 ] || check_fail "mender commit: exit status $status"
grep -q 't42vane: t42-update commit failed with exit status 8' "$out/$name.commit" ||
  check_fail "t42-update commit did not exit with 8"
grep -q 't42vane: the release is committed, but / stays read-write' "$out/$name.commit" ||
  check_fail "the module did not say that / stays read-write"
[ "$(t42_status)" = idle ] || check_fail "t42-update status: $(t42_status)"
[ "$(shown_artifact)" = mender-third ] || check_fail "mender show-artifact: '$(shown_artifact)'"
expect_release third
[ ! -e "$record" ] || check_fail "the module's record stays"
kill "$holder"
wait "$holder" 2>/dev/null
mount -o remount,ro / || check_fail "/ cannot be made read-only once the program ended"
report

# A cut after the install's commit point: the client and the module are
# killed once t42-update apply is done, before either says so. The module's
# record stays, and the rollback that the client runs after such a cut
# (ArtifactRollback, ArtifactFailure, Cleanup in the payload's folder)
# gives back the release before it exactly.
# Undoes the bind mount at PATH. The processes killed a moment ago may still
# be exiting with the file open (the mount is busy until they are gone); a
# cutting t42-update left in place would cut every case after this one.
unbind() { # PATH
  unbind_tries=0
  until umount "$1" 2>/dev/null; do
    unbind_tries=$((unbind_tries + 1))
    [ "$unbind_tries" -lt 100 ] || check_abort "cannot unmount $1: the cases after it cannot run"
    sleep 0.1
  done
}

start cut_after_commit_point
cat >"$out/t42-update-cut" <<EOF2
#!/bin/sh
"$out/t42-update" "\$@"
status=\$?
if [ "\$1" = apply ]; then
  # The module runs in a process group of its own, which the client started.
  group=\$(cut -d ' ' -f 5 /proc/\$\$/stat)
  kill -KILL "\$(cut -d ' ' -f 4 "/proc/\$group/stat")" -- "-\$group"
fi
exit "\$status"
EOF2
chmod 755 "$out/t42-update-cut"
: >"$out/t42-update"
if ! { mount --bind "$t42_update" "$out/t42-update" &&
  mount --bind "$out/t42-update-cut" "$t42_update"; }; then
  check_fail "cannot put the cutting t42-update in place"
fi
mender_run install install "$fixtures/fourth.mender"
unbind "$t42_update"
unbind "$out/t42-update"
[ "$status" != 0 ] || check_fail "mender install survived the cut"
[ "$(t42_status)" = uncommitted ] || check_fail "t42-update status after the cut: $(t42_status)"
expect_release fourth
grep -qx 'artifact=mender-fourth' "$record" 2>/dev/null || check_fail "the module's record is lost"
for state in ArtifactRollback ArtifactFailure Cleanup; do
  "$module" "$state" "$payload_tree" >"$out/$name.$state" 2>&1 || check_fail "$state failed"
done
expect_unchanged
report

# A second deployment while the first is uncommitted is refused, and the
# first stays whole. A client that forgot the first when it refused the
# second (mender 3.x standalone) commits nothing; installing the first
# artifact again takes its release over, and the commit then records it.
start second_deployment
mender_run install install "$fixtures/fourth.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
mender_run second install "$fixtures/good.mender"
[ "$status" != 0 ] || check_fail "the second mender install succeeded"
grep -q "t42vane: the release of artifact 'mender-fourth' is uncommitted" "$out/$name.second" ||
  check_fail "the module did not refuse the second deployment"
[ "$(t42_status)" = uncommitted ] || check_fail "t42-update status after the second install: $(t42_status)"
expect_release fourth
mender_run commit commit
if [ "$status" != 0 ]; then
  mender_run again install "$fixtures/fourth.mender"
  [ "$status" = 0 ] || check_fail "mender install of the first artifact again: exit status $status"
  grep -q 't42vane: the release of this artifact is installed already, uncommitted: taking it over' \
    "$out/$name.again" || check_fail "the module did not take the first release over"
  ! grep -q 't42vane: t42-update apply' "$out/$name.again" || check_fail "the module applied the package again"
  mender_run commit-again commit
  [ "$status" = 0 ] || check_fail "mender commit: exit status $status"
fi
[ "$(t42_status)" = idle ] || check_fail "t42-update status: $(t42_status)"
[ "$(shown_artifact)" = mender-fourth ] || check_fail "mender show-artifact: '$(shown_artifact)'"
expect_release fourth
[ ! -e "$record" ] || check_fail "the module's record stays"
report

# A release that needs a reboot, committed before the unit booted it: the
# commit fails, and the client rolls the release back and keeps its artifact.
expect_commit_refused_unbooted() {
  mender_run commit commit
  [ "$status" != 0 ] || check_fail "mender commit succeeded for a release that was never booted"
  grep -q 't42vane: the release needs a reboot and the unit has not booted it yet' "$out/$name.commit" ||
    check_fail "the module did not say that the release needs a reboot first"
  expect_unchanged
}

# A release whose artifact asks for a reboot, committed at once.
start commit_before_reboot
mender_run install install "$fixtures/reboot_early.mender"
[ "$status" = 0 ] || check_fail "mender install: exit status $status"
[ "$(t42_status)" = uncommitted ] || check_fail "not uncommitted after the install"
expect_commit_refused_unbooted
report

# A release that brings a kernel module that the unit runs already (only
# where modules can be loaded: the fixtures then carry one, and the case
# loads it from the release's own file first). The kernel keeps the module
# it has, t42-update says so and leaves the release uncommitted, and the
# module alone tells the client that the release needs a reboot (the
# artifact does not ask for one). Committed before the unit booted it, the
# commit fails and the client rolls the release back.
if [ -n "$LOADED_MODULE" ]; then
  start module_loaded_reboot
  loaded_ko=/opt/t42/modules/$LOADED_MODULE.ko
  loaded_name=$(printf '%s' "$LOADED_MODULE" | tr - _)
  if ! insmod "$fixtures/module_loaded$loaded_ko" >"$out/$name.insmod" 2>&1; then
    check_fail "cannot load $LOADED_MODULE first: $(cat "$out/$name.insmod")"
  else
    mender_run install install "$fixtures/module_loaded.mender"
    [ "$status" = 0 ] || check_fail "mender install: exit status $status"
    grep -q "t42-update: module $loaded_ko is already loaded; the new one takes effect after a reboot" \
      "$out/$name.install" || check_fail "t42-update did not say that the module was loaded already"
    grep -qx reboot=yes "$record" 2>/dev/null ||
      check_fail "the module did not record that the release needs a reboot"
    grep -q 'At least one payload requested a reboot' "$out/$name.install" ||
      check_fail "the client did not say that the release needs a reboot"
    [ "$(t42_status)" = uncommitted ] || check_fail "not uncommitted after the install"
    expect_release module_loaded
    expect_commit_refused_unbooted
    rmmod "$loaded_name" >"$out/$name.rmmod" 2>&1 || check_fail "cannot unload $loaded_name: $(cat "$out/$name.rmmod")"
  fi
  report
fi

# Only the t42vane module is on the unit: a script artifact, signed with the
# key that the client trusts, finds no module to run it.
start script_refused
rm -f /tmp/mender-script-ran
modules=$(ls /usr/share/mender/modules/v3/ | tr '\n' ' ')
[ "$modules" = 't42vane ' ] || check_fail "Update Modules on the unit: $modules"
mender_run install install "$fixtures/script.mender"
[ "$status" != 0 ] || check_fail "mender install succeeded"
[ ! -e /tmp/mender-script-ran ] || check_fail "the script ran"
grep -q "Payload type 'script' is not supported" "$out/$name.install" ||
  check_fail "the client did not say that it has no module for the payload type"
expect_unchanged
report
check_exit
