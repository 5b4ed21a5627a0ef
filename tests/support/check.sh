# shellcheck shell=sh
# shellcheck disable=SC2119,SC2120 # the arguments of check_result and check_show are optional
# The harness of the shell tests, sourced by every one of them: by bash
# scripts on the build machine (from here, by a path relative to the script)
# and by busybox sh scripts on the emulated unit and in the Mender cases'
# scratch root (from a copy beside them). POSIX sh only: no bash-isms.
#
# A test is a list of checks, or a list of cases. A case opens with
# check_begin NAME, collects the reasons of every expectation that fails
# (check_fail) and closes with check_result, its one PASS or FAIL line. A
# check outside any case prints its FAIL line at once. Verdicts (PASS, FAIL,
# SKIP and the closing lines) go to standard output; die alone writes to
# standard error.
#
#   check_fail WHY...             an expectation did not hold; the test goes on.
#                                 In an open case WHY is one of its reasons,
#                                 else "FAIL: WHY" is printed at once
#   check_abort WHY...            an expectation did not hold and nothing after
#                                 it can be checked: "FAIL: WHY", exit status 1
#   die WHY...                    the test's own fixture or setup is broken (no
#                                 verdict on the code under test): "SCRIPT: WHY"
#                                 on standard error, exit status 1
#   check_skip WHY                "SKIP: WHY", exit status 77 (the tests'
#                                 SKIP_RETURN_CODE in ctest)
#   check_needs_mount_namespace   skips unless this is root and a private mount
#                                 namespace can be made and proven (it mounts
#                                 nothing itself)
#   check_begin NAME              opens the case NAME and starts its clock
#   check_ok                      true while the open case, or the test outside
#                                 cases, has no failed expectation
#   check_seconds                 "N s": the seconds since the case began
#   check_result [DETAIL]         closes the case with its line, "<tag> PASS
#                                 NAME (DETAIL)" or "<tag> FAIL NAME: WHY;
#                                 WHY... (DETAIL)"; sets check_verdict
#   check NAME COMMAND...         a case of one command: PASS when it exits 0,
#                                 else FAIL with its output shown
#   check_show [FILE...]          the evidence of a failure: the files' lines (or
#                                 standard input's), each after "  | "
#   expect_in_order FILE TEXT...  each TEXT occurs in a line of FILE, in this
#                                 order, else check_fail "FILE lacks 'TEXT'
#                                 (in this order)"
#   check_summary LINE            ends the test: LINE when nothing failed (exit
#                                 status 0), else "N check(s) failed" (1)
#   check_totals LABEL [FILE]     "LABEL: P passed, F failed" (the cases), and
#                                 "P F" into FILE
#   check_exit                    ends the test silently: exit status 0 when
#                                 nothing failed, else 1
#
# Settings and results:
#   check_tag       the word before PASS or FAIL on a case's line: T42CHECK in
#                   the cases whose lines the unit's report reads; none by default
#   check_verdict   PASS or FAIL, of the case closed last
#   check_passes, check_failures   the cases passed; the cases and checks failed
# Every other name the harness uses begins with check_. Each function returns
# 0 but check_ok, so that scripts with set -e can call them anywhere.

check_tag=${check_tag:-}
check_verdict=
check_passes=0
check_failures=0
check_case=
check_why=
check_started=0

check_fail() {
  if [ -n "$check_case" ]; then
    check_why="$check_why${check_why:+; }${*:-failed}"
  else
    echo "FAIL: ${*:-failed}"
    check_failures=$((check_failures + 1))
  fi
}

check_abort() {
  echo "FAIL: ${*:-failed}"
  exit 1
}

die() {
  printf '%s: %s\n' "${0##*/}" "$*" >&2
  exit 1
}

check_skip() {
  echo "SKIP: $*"
  exit 77
}

# The probe mounts nothing here: unshare makes a new mount namespace for a
# child shell alone, which proves that its namespace is not this one and
# exits. A test that then mounts still sources own_mount_namespace.sh first.
# shellcheck disable=SC2016 # the child shell expands its own words
check_needs_mount_namespace() {
  if [ "$(id -u)" != 0 ] ||
    ! unshare --mount --propagation private sh -c \
      'own=$(readlink /proc/self/ns/mnt) && parent=$(readlink /proc/$PPID/ns/mnt) &&
       [ -n "$own" ] && [ "$own" != "$parent" ]' 2>/dev/null; then
    check_skip "needs root and private mount namespaces"
  fi
}

check_begin() { # NAME
  check_case=${1:?check_begin: a case needs a name}
  check_why=
  check_started=$(date +%s)
}

check_ok() {
  if [ -n "$check_case" ]; then
    [ -z "$check_why" ]
  else
    [ "$check_failures" = 0 ]
  fi
}

check_seconds() {
  echo "$(($(date +%s) - check_started)) s"
}

check_result() { # [DETAIL]
  [ -n "$check_case" ] || die "check_result: no case is open"
  if [ -z "$check_why" ]; then
    check_verdict=PASS
    check_passes=$((check_passes + 1))
    echo "${check_tag:+$check_tag }PASS $check_case${1:+ ($1)}"
  else
    check_verdict=FAIL
    check_failures=$((check_failures + 1))
    echo "${check_tag:+$check_tag }FAIL $check_case: $check_why${1:+ ($1)}"
  fi
  check_case=
  check_why=
}

check() { # NAME COMMAND...
  check_begin "$1"
  shift
  check_status=0
  check_output=$("$@" 2>&1) || check_status=$?
  [ "$check_status" = 0 ] || check_fail "exit status $check_status"
  check_result
  if [ "$check_verdict" = FAIL ] && [ -n "$check_output" ]; then
    printf '%s\n' "$check_output" | check_show
  fi
}

check_show() { # [FILE...]
  sed 's/^/  | /' "$@"
}

expect_in_order() { # FILE TEXT...
  check_file=$1
  shift
  [ "$#" -gt 0 ] || return 0
  if [ ! -f "$check_file" ]; then
    check_fail "${check_file##*/} is missing"
    return 0
  fi
  # The first TEXT not found in its order, if any.
  check_missing=$(printf '%s\n' "$@" |
    awk 'NR == FNR { text[++n] = $0; next }
         i < n && (text[i + 1] == "" || index($0, text[i + 1])) { i++ }
         END { if (i < n) print text[i + 1] }' - "$check_file")
  [ -z "$check_missing" ] || check_fail "${check_file##*/} lacks '$check_missing' (in this order)"
  return 0
}

check_summary() { # LINE
  if [ "$check_failures" = 0 ]; then
    echo "$1"
    exit 0
  fi
  echo "$check_failures check(s) failed"
  exit 1
}

check_totals() { # LABEL [FILE]
  if [ -n "${2:-}" ]; then echo "$check_passes $check_failures" >"$2"; fi
  echo "$1: $check_passes passed, $check_failures failed"
}

check_exit() {
  [ "$check_failures" = 0 ] || exit 1
  exit 0
}
