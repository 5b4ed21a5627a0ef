# shellcheck shell=sh
# shellcheck disable=SC2154 # the driver and cases.env set what the cases use
# The cases of "t42-update apply", one table for both places that run them:
#   host  tests/t42-update/apply_cases.sh, on a scratch root (a tmpfs that is
#         / for the program through chroot, in a private mount namespace)
#   unit  tests/unit/apply_update_cases.sh, on the emulated unit's own UBIFS /
#         (where this file lies beside the driver, in /t42unit)
# Both run the same packages (tests/support/apply_fixtures.sh). A case that
# only makes sense in one place is marked so in the table at the end: the
# host cannot load a kernel module or boot, and the unit's cases stop at
# those the unit's report expects (tests/unit/checks.txt). POSIX sh, sourced
# after tests/support/check.sh; run_apply_cases runs the table, or only the
# cases named in APPLY_CASES (space-separated, for instance "good tampered";
# each case finds / as the cases before it left it: second, damaged_records
# and rollback follow nocommit).
#
# What the driver sets before run_apply_cases:
#   apply_side            host or unit
#   case_prefix           put before each case's name on its line (the unit's
#                         "apply_update_")
#   fixtures              the folder that apply_fixtures.sh made, as seen here
#   out                   a folder for the cases' outputs: NAME.out, NAME.err
#                         (the program's), NAME.log (its kernel-log lines)
#   PACKAGE_PATH, PAYLOAD_PATH, MODULE, MODULE_NAME, GOOD_PAYLOAD_BYTES
#                         from the fixtures' cases.env
#   ACCEPT_SHA1, UNPACKER_PATH, REBOOT_PROGRAM   (host) the build's
#                         T42_UPDATE_ACCEPT_SHA1, T42_UPDATE_UNPACKER and
#                         T42_UPDATE_REBOOT_PROGRAM; at the last, a fake that
#                         writes "rebooted" and the release's version into
#                         /tmp/rebooted
# and the functions, on the root being updated:
#   at PATH               where PATH of that root lies for this script
#   t42 ARGS...           runs t42-update there
#   root_rw, root_ro      remounts that root read-write, read-only
#   root_mode             prints ro or rw: how that root is mounted
#   clear_tmp             removes what the cases left in its /tmp
#   release_state FILE    the release on it, as a rollback must restore it
#   write_state FILE      every trace that a write onto it leaves
#   log_start             marks the kernel log before a run of the program
#   log_end FILE          the program's kernel-log lines since the mark

# ---- Runs and expectations ------------------------------------------------------

# Opens case NAME (its outputs are $out/$name.*) without running anything.
case_begin() { # NAME
  name=$1
  check_begin "$case_prefix$name"
}

# The case's line; a failed case shows its kernel-log lines and standard
# error.
case_end() {
  check_result "$(check_seconds)"
  if [ "$check_verdict" = FAIL ]; then
    echo "T42LOG $case_prefix$name (kernel log, then standard error):"
    for file in "$out/$name.log" "$out/$name.err"; do
      if [ -f "$file" ]; then check_show "$file"; fi
    done
  fi
}

# Opens case NAME and runs apply on PACKAGE.dat and PACKAGE.sig (when there
# is one), downloaded to /tmp as the unit's update script would, on a root
# mounted read-only; then checks what every run must leave: the exit status,
# nothing on standard output, every kernel-log line on standard error (in
# order), neither the package nor a payload at the unpacker's paths, and /
# read-only.
apply_case() { # NAME PACKAGE EXPECTED-STATUS [apply options]
  case_begin "$1"
  package=$2 expected=$3
  shift 3
  root_ro || check_fail "cannot remount / read-only before the case"
  clear_tmp
  cp "$fixtures/$package.dat" "$(at /tmp/update.dat)"
  if [ -f "$fixtures/$package.sig" ]; then cp "$fixtures/$package.sig" "$(at /tmp/update.sig)"; fi
  release_state "$out/$name.release"
  # Only a refused or failing run must leave every file on / as it was.
  [ "$expected" = 0 ] || write_state "$out/$name.before"
  log_start
  status=0
  t42 apply "$@" /tmp/update.dat /tmp/update.sig >"$out/$name.out" 2>"$out/$name.err" ||
    status=$?
  log_end "$out/$name.log"

  [ "$status" = "$expected" ] ||
    check_fail "exit status $status, expected $expected: $(tail -n 3 "$out/$name.err" | one_line)"
  [ ! -s "$out/$name.out" ] || check_fail "standard output not empty"
  # Standard error holds every line, the kernel log the steps among them.
  saved_ifs=$IFS
  IFS='
'
  set -f
  # shellcheck disable=SC2046 # one argument per line
  set -- $(cat "$out/$name.log")
  set +f
  IFS=$saved_ifs
  expect_in_order "$out/$name.err" "$@"
  [ ! -e "$(at "$PACKAGE_PATH")" ] || check_fail "$PACKAGE_PATH left behind"
  [ ! -e "$(at "$PAYLOAD_PATH")" ] || check_fail "$PAYLOAD_PATH left behind"
  expect_read_only
}

expect_read_only() {
  [ "$(root_mode)" = ro ] || check_fail "/ is not read-only afterwards"
}

expect_state() { # WORD: what t42-update status says
  state=$(t42 status 2>&1) || true
  [ "$state" = "$1" ] || check_fail "t42-update status '$state', expected '$1'"
}

# RELEASE's files are on / with their contents.
expect_installed() { # RELEASE
  for file in $(cd "$fixtures/$1" && find . -type f | sed 's/^\.//'); do
    cmp -s "$fixtures/$1$file" "$(at "$file")" || check_fail "$file does not hold the release's"
  done
}

# Standard input's lines as one.
one_line() { tr '\n' ' ' | sed 's/ $//'; }

# The first three lines that differ between two states, on one line.
changes() { # BEFORE AFTER
  diff "$1" "$2" | sed -n -e 's/^[<>] //p' -e 's/^[-+]\([^-+]\)/\1/p' | head -n 3 | one_line
}

# The release on / is the one before the case (or the one in BEFORE, a
# release_state): a rollback restores it exactly.
expect_unchanged() { # [BEFORE]
  release_state "$out/$name.release-after"
  changed=$(changes "${1:-$out/$name.release}" "$out/$name.release-after")
  [ -z "$changed" ] || check_fail "/ changed: $changed"
}

# A refused or failed package wrote nothing on /.
expect_nothing_written() {
  [ ! -e "$(at /opt/t42/must-not-appear)" ] || check_fail "the package's payload is on /"
  write_state "$out/$name.after"
  changed=$(changes "$out/$name.before" "$out/$name.after")
  [ -z "$changed" ] || check_fail "files on / changed: $changed"
  ! grep -q "/ is read-write" "$out/$name.log" || check_fail "/ was made writable"
}

# The refusal for REASON, and nothing else done.
expect_refused() { # REASON
  [ ! -e "$(at /tmp/update.dat)" ] || check_fail "the refused package was not deleted"
  ! grep -q updater_t42vane "$out/$name.log" || check_fail "the unpacker ran"
  expect_in_order "$out/$name.log" "applying /tmp/update.dat" "$1" \
    "refused /tmp/update.dat and deleted it" "update failed, exit status 3"
  expect_nothing_written
  expect_state idle
}

not_the_vendors="the signature in /tmp/update.sig is not the vendor's signature of it"

# ---- The cases ------------------------------------------------------------------

case_good() {
  apply_case good good 0
  expect_installed good
  expect_state idle
  # Downloaded to the unpacker's file system and root's own: moved, not copied.
  [ ! -e "$(at /tmp/update.dat)" ] || check_fail "the downloaded package was copied, not moved"
  expect_in_order "$out/$name.err" "moved /tmp/update.dat to $PACKAGE_PATH" \
    "updater_t42vane: Found magic T4V" "updater_t42vane: Private key loaded OK" \
    "updater_t42vane: EVP_OpenFinal OK"
  expect_in_order "$out/$name.log" "applying /tmp/update.dat" "signature valid (SHA-256)" \
    "updater_t42vane: EVP_OpenFinal OK" "payload of " "/ is read-write" "release installed" \
    ${MODULE:+"module $MODULE loaded"} "release committed" "/ is read-only" "update installed"
  if [ -n "$MODULE" ]; then
    grep -q "^$MODULE_NAME " /proc/modules || check_fail "$MODULE_NAME is not in /proc/modules"
  fi
  if [ "$apply_side" = host ]; then
    # The kernel keeps 10 lines in 5 seconds from one writer (unless told
    # otherwise): the steps of a run stay within that.
    printf 't42-update: %s\n' "applying /tmp/update.dat" "signature valid (SHA-256)" \
      "updater_t42vane: EVP_OpenFinal OK with 0 bytes" \
      "payload of $GOOD_PAYLOAD_BYTES bytes at $PAYLOAD_PATH" "/ is read-write" \
      "release installed" "release committed" "/ is read-only" "update installed" |
      diff - "$out/$name.log" >/dev/null || check_fail "unexpected kernel log"
  fi
  case_end
}

# A module that the kernel refuses: the release comes off again, exactly.
case_module_fails() {
  apply_case module_fails badmodule 7
  expect_unchanged
  expect_state idle
  expect_in_order "$out/$name.log" "signature valid (SHA-256)" "/ is read-write" \
    "release installed" "module /opt/t42/modules/broken.ko failed to load" \
    "release rolled back, the previous release is back" "/ is read-only" \
    "update failed, exit status 7"
  grep -q '^init_module: ' "$out/$name.err" || check_fail "no init_module line on standard error"
  case_end
}

# --no-commit leaves the release for a fleet manager; a second apply is
# refused until it is rolled back, which restores the release before it.
case_nocommit() {
  apply_case nocommit good 0 --no-commit
  expect_installed good
  expect_state uncommitted
  case_end
}

case_second() {
  apply_case second good 9
  expect_unchanged
  grep -q "refused: / holds an uncommitted release" "$out/$name.log" || check_fail "no reason given"
  case_end
}

# Records that were changed behind the install's back are not acted on: the
# rollback exits 17 and / keeps the release; with the record as it was, the
# rollback that follows goes through.
case_damaged_records() {
  case_begin damaged_records
  journal=$(at /.t42-update/journal)
  root_rw
  cp "$journal" "$out/$name.journal"
  echo "put 0 0 1 etc" >>"$journal"
  root_ro
  status=0
  t42 rollback 2>"$out/$name.err" || status=$?
  [ "$status" = 17 ] || check_fail "exit status $status, expected 17"
  grep -q "rollback failed: /.t42-update/journal: damaged" "$out/$name.err" ||
    check_fail "standard error lacks the damaged journal: $(one_line <"$out/$name.err")"
  expect_installed good
  expect_state uncommitted
  expect_read_only
  root_rw
  cp "$out/$name.journal" "$journal"
  root_ro
  case_end
}

case_rollback() {
  case_begin rollback
  t42 rollback 2>"$out/$name.err" || check_fail "rollback failed: $(cat "$out/$name.err")"
  expect_unchanged "$out/nocommit.release"
  expect_state idle
  expect_read_only
  status=0
  t42 rollback 2>/dev/null || status=$?
  [ "$status" = 12 ] || check_fail "a rollback with nothing to roll back: exit status $status, expected 12"
  case_end
}

case_tampered() {
  apply_case tampered tampered 3
  expect_refused "$not_the_vendors"
  case_end
}

case_foreign() {
  apply_case foreign foreign 3
  expect_refused "$not_the_vendors"
  case_end
}

# A SHA-1 signature counts only in a build that accepts SHA-1.
case_sha1() {
  if [ "$ACCEPT_SHA1" = ON ]; then
    apply_case sha1 sha1 0
    expect_state idle
  else
    apply_case sha1 sha1 3
    expect_refused "$not_the_vendors"
  fi
  case_end
}

case_unsigned() {
  apply_case unsigned unsigned 3
  expect_refused "no signature in /tmp/update.sig"
  case_end
}

# The unpacker fails (wrong passphrase): nothing reaches /.
case_wrong_passphrase() {
  apply_case wrong_passphrase wrongpass 4
  expect_nothing_written
  expect_state idle
  grep -q "Error loading private key" "$out/$name.err" ||
    check_fail "standard error lacks the unpacker's 'Error loading private key'"
  expect_in_order "$out/$name.log" "signature valid (SHA-256)" \
    "updater_t42vane: Error loading private key" "no payload from the unpacker" \
    "update failed, exit status 4"
  case_end
}

# Payloads that this run of the unpacker did not vouch for: one left from an
# earlier run behind a failure line; one behind a success line that a local
# user planted as a symbolic link, a hard link, or a file of their own. The
# unpacker is swapped for a script that plants it.
plant() { # HOW: what the fake unpacker does at the payload path
  ok="echo 'EVP_OpenFinal OK with 0 bytes'"
  case $1 in
    stale) echo "cp /srv/planted.tar $PAYLOAD_PATH; echo 'Error opening input file'" ;;
    symlink) echo "ln -s /srv/planted.tar $PAYLOAD_PATH; $ok" ;;
    hardlink) echo "cp /srv/planted.tar /tmp/planted.tar; ln /tmp/planted.tar $PAYLOAD_PATH; $ok" ;;
    owner) echo "cp /srv/planted.tar $PAYLOAD_PATH; chown 65534 $PAYLOAD_PATH; $ok" ;;
  esac
}

# Swaps the unpacker for a script (or back, with no argument).
fake_unpacker() { # [SCRIPT]
  root_rw
  if [ "$#" -gt 0 ]; then
    mv "$(at "$UNPACKER_PATH")" "$(at "$UNPACKER_PATH").real"
    printf '#!/bin/sh\n%s\n' "$1" >"$(at "$UNPACKER_PATH")"
    chmod 755 "$(at "$UNPACKER_PATH")"
  else
    mv "$(at "$UNPACKER_PATH").real" "$(at "$UNPACKER_PATH")"
  fi
  root_ro
}

planted() { # HOW
  if [ ! -e "$(at /srv/planted.tar)" ]; then
    root_rw
    mkdir -p "$(at /srv)"
    cp "$fixtures/planted.tar" "$(at /srv/planted.tar)"
    root_ro
  fi
  fake_unpacker "$(plant "$1")"
  apply_case "planted_$1" good 4
  expect_unchanged
  expect_state idle
  [ ! -e "$(at /etc/t42/planted-marker)" ] || check_fail "the planted payload was installed"
  fake_unpacker
  case_end
}
case_planted_stale() { planted stale; }
case_planted_symlink() { planted symlink; }
case_planted_hardlink() { planted hardlink; }
case_planted_owner() { planted owner; }

# A package on another file system than the unpacker's is copied, and left.
case_copied() {
  case_begin copied
  clear_tmp
  root_rw
  mkdir -p "$(at /srv)"
  cp "$fixtures/good.dat" "$(at /srv/update.dat)"
  cp "$fixtures/good.sig" "$(at /srv/update.sig)"
  root_ro
  status=0
  t42 apply --no-commit /srv/update.dat /srv/update.sig 2>"$out/$name.err" || status=$?
  [ "$status" = 0 ] || check_fail "exit status $status: $(tail -n 3 "$out/$name.err" | one_line)"
  grep -q "copied /srv/update.dat to $PACKAGE_PATH" "$out/$name.err" || check_fail "not copied"
  [ -e "$(at /srv/update.dat)" ] || check_fail "the package on the other file system was removed"
  t42 rollback 2>/dev/null || check_fail "rollback failed"
  case_end
}

# The package given is the unpacker's own file, under another name.
case_same_file() {
  case_begin same_file
  clear_tmp
  cp "$fixtures/good.dat" "$(at "$PACKAGE_PATH")"
  ln "$(at "$PACKAGE_PATH")" "$(at /tmp/update.dat)"
  status=0
  t42 apply /tmp/update.dat /srv/update.sig 2>"$out/$name.err" || status=$?
  [ "$status" = 1 ] || check_fail "exit status $status, expected 1"
  cmp -s "$fixtures/good.dat" "$(at "$PACKAGE_PATH")" ||
    check_fail "the package at $PACKAGE_PATH was touched"
  rm -f "$(at "$PACKAGE_PATH")"
  case_end
}

# / cannot go back to read-only while a file on it is open for writing; the
# update is in place and committed all the same.
case_busy() {
  case_begin busy
  root_rw
  exec 9>>"$(at /srv/busy)"
  clear_tmp
  cp "$fixtures/good.dat" "$(at /tmp/update.dat)"
  cp "$fixtures/good.sig" "$(at /tmp/update.sig)"
  log_start
  status=0
  t42 apply /tmp/update.dat /tmp/update.sig 2>"$out/$name.err" || status=$?
  log_end "$out/$name.log"
  [ "$status" = 8 ] || check_fail "exit status $status, expected 8"
  expect_installed good
  expect_in_order "$out/$name.log" "release committed" \
    "cannot remount / read-only, it stays writable: Device or resource busy; restart the services whose programs the update replaced, or reboot the unit" \
    "update failed, exit status 8"
  exec 9>&-
  root_ro
  case_end
}

# Gives the release on / a version of its own, so that a rollback shows.
mark_release() { # VERSION
  root_rw
  printf 'version=%s\n' "$1" >"$(at /etc/t42/version)"
  root_ro
}

# Runs t42-update ARGS as the boot's health service does, into
# $out/$name.NAME.{err,log}; the exit status in $status.
boot_run() { # NAME ARGS...
  run=$1
  shift
  log_start
  status=0
  t42 "$@" >"$out/$name.$run.out" 2>"$out/$name.$run.err" || status=$?
  log_end "$out/$name.$run.log"
  [ ! -s "$out/$name.$run.out" ] || check_fail "$run: standard output not empty"
}

# --reboot: the release stays uncommitted and the reboot program runs last;
# at the next boot the health check (none here) commits it, without a
# reboot; at the boot after that there is nothing to do, and / stays
# read-only.
case_reboot() {
  mark_release before-reboot
  apply_case reboot good 0 --reboot
  expect_installed good
  expect_state uncommitted
  [ "$(cat "$(at /tmp/rebooted)" 2>/dev/null)" = "rebooted version=apply-update-good" ] ||
    check_fail "the reboot program did not run after the install"
  expect_in_order "$out/$name.log" "release installed" \
    "release left uncommitted; the health check at the next boot commits it" "/ is read-only" \
    "update installed" "rebooting the unit"

  clear_tmp
  boot_run healthy commit --if-healthy --reboot
  [ "$status" = 0 ] || check_fail "commit --if-healthy: exit status $status, expected 0"
  expect_state idle
  expect_installed good
  [ ! -e "$(at /tmp/rebooted)" ] || check_fail "a healthy release was rebooted"
  expect_in_order "$out/$name.healthy.log" "no health checks in /etc/t42/health.d" \
    "/ is read-write" "release committed" "/ is read-only"

  boot_run idle commit --if-healthy --reboot
  [ "$status" = 0 ] || check_fail "commit --if-healthy when idle: exit status $status, expected 0"
  [ "$(cat "$out/$name.idle.err")" = "t42-update: nothing to commit: idle" ] ||
    check_fail "when idle it printed: $(one_line <"$out/$name.idle.err")"
  [ ! -s "$out/$name.idle.log" ] || check_fail "when idle it wrote to the kernel log"
  [ ! -e "$(at /tmp/rebooted)" ] || check_fail "an idle unit was rebooted"
  expect_read_only
  case_end
}

# A release that fails a health check of the unit's is rolled back, and then
# the unit reboots.
case_unhealthy() {
  mark_release before-unhealthy
  root_rw
  mkdir -p "$(at /etc/t42/health.d)"
  printf '#!/bin/sh\necho "the gateway does not answer"\nexit 1\n' >"$(at /etc/t42/health.d/10-gateway)"
  chmod 755 "$(at /etc/t42/health.d/10-gateway)"
  root_ro
  apply_case unhealthy good 0 --no-commit
  boot_run boot commit --if-healthy --reboot
  [ "$status" = 19 ] || check_fail "commit --if-healthy: exit status $status, expected 19"
  expect_state idle
  [ "$(cat "$(at /etc/t42/version)")" = version=before-unhealthy ] ||
    check_fail "the previous release is not back"
  [ "$(cat "$(at /tmp/rebooted)" 2>/dev/null)" = "rebooted version=before-unhealthy" ] ||
    check_fail "the reboot program did not run after the rollback"
  expect_in_order "$out/$name.boot.err" "the gateway does not answer" \
    "health check 10-gateway failed: exit status 1"
  expect_in_order "$out/$name.boot.log" "health check 10-gateway failed: exit status 1" \
    "health checks failed: 10-gateway" "the release is unhealthy, rolling it back" \
    "/ is read-write" "release rolled back, the previous release is back" "/ is read-only" \
    "rebooting the unit"
  expect_read_only
  root_rw
  rm -r "$(at /etc/t42/health.d)"
  root_ro
  case_end
}

# What busybox init runs early at boot: recover on /, which is idle here.
case_boot_recover() {
  case_begin boot_recover
  status=0
  "$(at /etc/init.d/S05t42-update-recover)" start >"$out/$name.err" 2>&1 || status=$?
  [ "$status" = 0 ] || check_fail "exit status $status: $(head -n 1 "$out/$name.err")"
  [ "$(cat "$out/$name.err")" = "t42-update: nothing to recover: idle" ] ||
    check_fail "it printed: $(head -n 2 "$out/$name.err")"
  expect_state idle
  expect_read_only
  case_end
}

# ---- The table ------------------------------------------------------------------

# Runs case NAME when it is meant for this side (and, when APPLY_CASES is
# set, named there).
row() { # NAME host|unit|both
  case " ${APPLY_CASES:-$1} " in
    *" $1 "*) ;;
    *) return 0 ;;
  esac
  case $2 in
    both | "$apply_side") "case_$1" ;;
  esac
}

run_apply_cases() {
  # case              where
  row good             both
  row module_fails     both
  row nocommit         host
  row second           host
  row damaged_records  host
  row rollback         host
  row reboot           host
  row unhealthy        host
  row tampered         both
  row foreign          both
  row sha1             host
  row unsigned         both
  row wrong_passphrase both
  row planted_stale    host
  row planted_symlink  host
  row planted_hardlink host
  row planted_owner    host
  row copied           host
  row same_file        host
  row busy             host
  # Last: it needs the unit's boot script.
  row boot_recover     unit
}
