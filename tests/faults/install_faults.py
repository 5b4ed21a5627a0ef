#!/usr/bin/env python3
"""Kills t42-update's transactional install with SIGKILL at its system calls,
one run per call, fails the calls after its commit point and those of
recover and rollback, plants objects as a user without privileges while it
is stopped, and races two installs for the root's lock; checks that `recover`
then leaves the old release or the new one, exactly.

Run it through tests/faults/run.sh, which builds t42-update first. The two
releases (tests/faults/releases.py) are made as tar archives by the stage
(install_stage.py); the root is a folder on a tmpfs at build/faults/install/
in the private mount namespace that run.sh starts (not /, so t42-update does
no remount), for every run a fresh copy of the old release as `t42-update
install` and `commit` made it on an empty root, with its manifest, which the
new release's removals go by.

A clean run of each operation under strace (its own process) shows its
calls; every call that changes something under the root or its state folder
is then a kill point (long runs of one call on one file, such as the writes
of the large file, are sampled); calls that only look at the root, the state
or the archive, and all other calls, are sampled, since a kill there leaves
the same tree as a kill at the next call that changes it. After the kill
`recover` runs, and the verdict comes from a snapshot of the whole tree: the
old release with the state idle and nothing left in the state folder but its
manifest, or the new release with the state uncommitted (which a rollback
must then, except with --quick, turn back into the old release exactly), and
verify accepts the tree. Anything else is a violation. The control runs the
same kills on `tar -x` of the new release, which must show mixed trees: proof
that the snapshot sees a mix.

This file is the command line; the classes and the kinds of calls are in
install_table.py, the setting, the kill points, the runs of a case and of
the kill classes in install_stage.py, the failing calls in
install_failures.py, the planted objects and the races in install_local.py,
and the report in install_report.py.
"""
import sys

from common import arguments
from install_failures import run_failure_class, run_one_failure
from install_local import run_plants, run_races
from install_stage import Case, Stage, fail, run_stage
from install_table import (CLASSES, FAIL_CLASSES, QUICK_BULK_CAP, QUICK_LASTING_POINTS,
                           QUICK_LOOK_CAP, QUICK_OTHER_CAP, QUICK_RECOVER_POINTS)


def run_one_plant(stage, case_id):
    results = run_plants(stage, None, case_id)
    if not results:
        fail(f"unknown case '{case_id}'")
    _, result = results[0]
    for command in result.commands:
        print(f"run: {command}")
    if stage.log.exists():
        print("---- strace log")
        print(stage.log.read_text(), end="")
    print(f"---- {result.detail}")
    print(f"---- verdict: {result.verdict}")
    for problem in result.problems:
        print(f"  {problem}")
    return 1 if result.problems else 0


def run_one_race(stage, case_id):
    results = run_races(stage, None, case_id)
    if not results:
        fail(f"unknown case '{case_id}'")
    _, title, problems, commands = results[0]
    print(title)
    for command in commands:
        print(f"run: {command}")
    print(f"---- verdict: {'violation' if problems else 'as promised'}")
    for problem in problems:
        print(f"  {problem}")
    return 1 if problems else 0


def run_one(stage, case_id):
    if case_id.startswith("install-plant:"):
        return run_one_plant(stage, case_id)
    if case_id.startswith("install-lock:"):
        return run_one_race(stage, case_id)
    case = Case.parse(case_id)
    if case is None or case.op == "install-ops":
        fail(f"unknown case '{case_id}'")
    result = run_one_failure(stage, case) if case.op in FAIL_CLASSES else stage.run_case(case)
    for command in result.commands:
        print(f"run: {command}")
    if result.log and result.log.exists():
        print("---- strace log")
        print(result.log.read_text(), end="")
    print(f"---- after the {'failure' if case.op in FAIL_CLASSES else 'kill'}: "
          f"{result.before or '-'}")
    print(f"---- verdict: {result.verdict}")
    if result.detail:
        print(f"  {result.detail}")
    for problem in result.problems:
        print(f"  {problem}")
    return 1 if result.problems and result.verdict != "unreached" else 0


def main():
    quick = (f"at most {QUICK_BULK_CAP} of a long run of one call on one file, "
             f"{QUICK_LOOK_CAP} or {QUICK_OTHER_CAP} of others, {QUICK_RECOVER_POINTS} "
             "interruption points for recover, no rollback after each kill; failing calls "
             f"sampled by name, one error each, {QUICK_LASTING_POINTS} lasting")
    args = arguments(__doc__, quick, list(CLASSES))
    stage = Stage(args)
    stage.setup()
    if args.case:
        return run_one(stage, args.case)
    report = run_stage(stage, args.only)
    for op in FAIL_CLASSES:
        if not args.only or op in args.only:
            run_failure_class(stage, report, op)
    if not args.only or "install-plant" in args.only:
        run_plants(stage, report)
    if not args.only or "install-lock" in args.only:
        run_races(stage, report)
    text = report.text()
    print(text, end="")
    (stage.work.parent / "install-report.txt").write_text(text)
    (stage.work.parent / "install-result.txt").write_text(f"{report.passed} {report.failed}\n")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
