"""Injected failures after the install's commit point: one system call fails
with ENOSPC, EIO or EDQUOT (strace's fault injection), once or, for a few
renameat2 calls, from that occurrence on, in the switch of `t42-update
install` (its calls after the journal's rename), in `recover` of an install
cut in its switch, and in `rollback` of an uncommitted and of an interrupted
install.

Each run is judged twice. First the failing command's exit status and words
against what the root holds right then: an install that fails after its
commit point says that it was rolled back, and the old release is in place
and idle (only when the way back fails too may it exit 18, naming the path,
with the root interrupted); a recover that cannot complete the install says
it rolled it back; a failed recover or rollback names the path and the
error; a command that succeeds leaves the release it says. Then `recover`
(and `rollback` where the root is left uncommitted) must give the old release
or the new one exactly, idle or uncommitted, which verify accepts: a root
never stays interrupted.
"""
import errno
import os
import shlex
import time

import stracelog
from common import run, sample, say
from install_report import VERDICTS, phases
from install_stage import RECOVER_SAYS, Case, Result
from install_table import (EVERY_ERROR, FAIL_ERRORS, LASTING_CALL, LASTING_ERROR,
                           LASTING_POINTS, LOOK_ERROR, QUICK_LASTING_POINTS, changes,
                           folder_signature)

# The words of t42-update that say where a failed command left the root.
INSTALL_ROLLED_BACK = "the install was rolled back, the old release stays"
INSTALL_NEITHER = "rolling back failed too"
RECOVER_COMPLETED = "recovered: the interrupted install was completed, uncommitted"
RECOVER_ROLLED_BACK = ("recovered: the interrupted install could not be completed and was "
                       "rolled back, the old release stays")
ROLLED_BACK = "release rolled back, the previous release is back"
ROLLBACK_FAILED = "rollback failed: "

# The command each class fails, and the exit statuses it may end with.
COMMANDS = {"install-switch-fail": "install", "install-recover-fail": "recover",
            "install-rollback-fail": "rollback"}
EXITS = {
    "install-switch-fail": {0: "installed", 6: "install failed", 18: "neither release"},
    "install-recover-fail": {0: "recovered", 10: "recover failed", 18: "neither release"},
    "install-rollback-fail": {0: "rolled back", 12: "rollback failed"},
}


def commit_position(calls):
    """Where the install's commit point lies among its calls: the rename of
    journal.new to journal."""
    for call in calls:
        if call.name.startswith("rename") and '"journal.new"' in call.text and '"journal"' in \
                call.text:
            return call.position
    return None


def first_exchange(calls, start):
    """Where the switch first changes the root: its first renameat2 after
    position start (the commit point). A failure there or before leaves the
    root as it was."""
    return next((c.position for c in calls if c.position > start and c.name == "renameat2"),
                start)


def cut_point(calls, start):
    """The install's kill point that leaves the switch half done: its middle
    renameat2 after the commit point."""
    renames = [c for c in calls if c.position > start and c.name == "renameat2"]
    if not renames:
        return None
    middle = renames[len(renames) // 2]
    return middle.name, middle.index


def failure_cases(stage, op, calls, start, before):
    """The cases of one operation's calls (from position start): each call
    that changes the root or its state folder (long runs in one folder
    sampled; in a quick run, the runs of one call) with the errors in turn,
    or each of them (EVERY_ERROR), sampled calls that only look with EIO,
    and a few lasting failures of renameat2; and how many calls were left
    out, by scope."""
    # A quick run samples each call by its name alone.
    points, skipped = stage.kill_points(
        op, calls, start=start, others=False,
        signature=(lambda call: (call.name,)) if stage.quick else folder_signature)
    by_position = {c.position: c for c in calls}
    cases, turn = [], 0
    for point in points:
        point.before = before
        if not changes(by_position[point.position]):
            faults = [LOOK_ERROR]
        elif point.syscall in EVERY_ERROR and not stage.quick:
            faults = list(FAIL_ERRORS)
        else:
            faults, turn = [FAIL_ERRORS[turn % len(FAIL_ERRORS)]], turn + 1
        cases += [Case(**{**point.__dict__, "fault": fault}) for fault in faults]
    renames = [p for p in points if p.syscall == LASTING_CALL]
    count = QUICK_LASTING_POINTS if stage.quick else LASTING_POINTS
    for position in sample([p.position for p in renames], count):
        point = next(p for p in renames if p.position == position)
        cases.append(Case(**{**point.__dict__, "fault": LASTING_ERROR, "lasting": True}))
    return sorted(cases, key=lambda c: (c.position, c.lasting)), skipped


def prepare(stage, case, commands):
    """The root as the case starts from it: the old release, an uncommitted
    install (rollback), or an install killed at case.before; a problem text
    when it cannot be made."""
    stage.fresh()
    if case.before:
        cmd = stage.traced(stage.t42("install", str(stage.archive)), *case.before)
        commands.append(shlex.join(cmd))
        if (cut := run(cmd)).signal != "SIGKILL":
            return f"the install's kill point {case.before[0]}.{case.before[1]}: {cut.ended()}"
        if (word := stage.status()) != "interrupted":
            return f"the install killed at {case.before[0]}.{case.before[1]} leaves {word}"
    elif case.op == "install-rollback-fail":
        return stage.install_plain(commands)
    return None


def said(stage, case, outcome, first_change):
    """What the failing command says the root holds ('old' idle, 'new'
    uncommitted, 'interrupted', or 'not rolled back': interrupted, or
    uncommitted and unchanged), and what is wrong with its words."""
    err, status, problems = outcome.err, outcome.status, []
    cause = os.strerror(getattr(errno, case.fault))
    if outcome.signal or status not in EXITS[case.op]:
        return None, [f"{COMMANDS[case.op]} ends {outcome.ended()}: {err.strip()}"]

    def names_cause():
        if cause not in err:
            problems.append(f"exit {status}, but the message does not give the cause "
                            f"({cause}): {err.strip()}")
        if str(stage.root) not in err:
            problems.append(f"exit {status}, but the message names no path: {err.strip()}")

    if case.op == "install-switch-fail":
        if status == 0:
            return "new", problems
        names_cause()
        if status == 18:
            if INSTALL_NEITHER not in err:
                problems.append(f"exit 18 without saying the rollback failed: {err.strip()}")
            return "interrupted", problems
        if INSTALL_ROLLED_BACK not in err and case.position > first_change:
            problems.append("the install failed once the switch had begun, but does not say "
                            f"that it was rolled back: {err.strip()}")
        return "old", problems
    if case.op == "install-recover-fail":
        if status != 0:
            names_cause()
            return "interrupted", problems
        if RECOVER_COMPLETED in err:
            return "new", problems
        if RECOVER_ROLLED_BACK in err:
            names_cause()  # the line before says why the install was not completed
            return "old", problems
        return None, [f"recover ends 0 and says: {err.strip()}"]
    if status == 0:
        if ROLLED_BACK not in err:
            problems.append(f"rollback ends 0 and says: {err.strip()}")
        return "old", problems
    names_cause()
    if ROLLBACK_FAILED not in err:
        problems.append(f"rollback ends {status} and says: {err.strip()}")
    return "not rolled back", problems


def check_said(stage, claim):
    """What is wrong with the root right after the failing command, for what
    it said."""
    word = stage.status()
    if claim == "old":
        return word, stage.judge({"old": {"idle"}})[1]
    if claim == "new":
        return word, stage.judge({"new": {"uncommitted"}})[1]
    if claim == "interrupted":
        return word, [] if word == "interrupted" else [f"the status is {word}, not interrupted"]
    if word == "uncommitted":
        return word, stage.judge({"new": {"uncommitted"}})[1]
    return word, [] if word == "interrupted" else [f"the status is {word}"]


def run_failure_case(stage, case, first_change):
    """One run: the root prepared, the command with its failure, the check of
    what it said, then recover (after an exit 18 the rollback its message
    asks for first, and after recover the rollback of an uncommitted
    root)."""
    commands = [f"cp -a {stage.pristine} {stage.root}"]
    if problem := prepare(stage, case, commands):
        return Result("unreached" if case.before else "mixed", [problem], commands)
    cmd = stage.traced(stage.command(case.op), case.syscall, case.when_text, case.fault)
    commands.append(shlex.join(cmd))
    outcome = run(cmd)
    failed = [c for c in stracelog.parse(stage.log).calls if c.injected]
    if not failed:
        return Result("unreached", [f"no failure injected: {outcome.ended()}"], commands,
                      log=stage.log)
    case.call = failed[0].short()
    claim, problems = said(stage, case, outcome, first_change)
    word, found = check_said(stage, claim) if claim else (stage.status(), [])
    problems += [f"right after exit {outcome.status} ({claim}): {p}" for p in found]
    before = f"exit {outcome.status if outcome.signal is None else outcome.signal} {word}"
    if outcome.status == 18:
        # Neither release: the message says that rollback finishes the work
        # once the cause is gone (and it is: the failure is over).
        problems += stage.roll_back(commands, "after exit 18")
        word = stage.status()
    recover = stage.t42("recover")
    commands.append(shlex.join(recover))
    recovered = run(recover)
    if recovered.status != 0:
        problems.append(f"recover ends {recovered.ended()}: {recovered.err.strip()}")
    verdict, found = stage.judge({"old": {"idle"}, "new": {"uncommitted"}})
    problems += [f"after recover: {p}" for p in found]
    if word == "interrupted" and verdict in RECOVER_SAYS and not any(
            words in recovered.err for words in RECOVER_SAYS[verdict]):
        problems.append(f"recover left the {verdict} release but said: "
                        f"{recovered.err.strip()}")
    if verdict == "new" and not found and stage.status() == "uncommitted":
        problems += stage.roll_back(commands, "after recover")
    said_text = f"{COMMANDS[case.op]} under the failure ends {outcome.ended()}: " \
                f"{outcome.err.strip()}"
    return Result(verdict, problems, commands, before, stage.log, detail=said_text)


def run_failure_class(stage, report, op):
    """Runs one class: the clean runs it starts from, its cases, the report's
    line, rows and phases."""
    started = time.monotonic()
    _, install_calls = stage.discover("install-switch-fail", stage.fresh)
    commit = commit_position(install_calls)
    if commit is None:
        report.failed += 1
        report.lines.append(f"{op}: the install's clean run renames no journal.new to journal "
                            "(FAIL)")
        return
    switch = [c for c in install_calls if c.position > commit]
    first_change = first_exchange(install_calls, commit)
    cut = cut_point(install_calls, commit)
    if cut is None:
        report.failed += 1
        report.lines.append(f"{op}: the install's switch makes no renameat2 (FAIL)")
        return
    runs = []  # (label, cases, calls, skipped)
    if op == "install-switch-fail":
        cases, skipped = failure_cases(stage, op, install_calls, commit + 1, None)
        runs.append(("", cases, len(switch), skipped))
    else:
        def interrupted():
            stage.fresh()
            run(stage.traced(stage.t42("install", str(stage.archive)), *cut))

        def installed():
            stage.fresh()
            run(stage.t42("install", str(stage.archive)))

        variants = [(f"@{cut[0]}.{cut[1]}", interrupted, cut)]
        if op == "install-rollback-fail":
            variants.insert(0, ("", installed, None))
        for label, make, before in variants:
            _, calls = stage.discover(op, make)
            cases, skipped = failure_cases(stage, op, calls, 0, before)
            runs.append((label, cases, len(calls), skipped))
    results, spans = [], []
    for label, cases, calls, skipped in runs:
        part = []
        for case in cases:
            result = run_failure_case(stage, case, first_change)
            report.record(case, result)
            part.append((case, result))
        report.add(op + label, part, skipped)
        results += part
        spans += [f"  {label[1:] or COMMANDS[op]}: {p}" if len(runs) > 1 else "  " + p
                  for p in phases(part)]
    counts = {v: sum(1 for _, r in results if r.verdict == v) for v in VERDICTS}
    bad = sum(1 for _, r in results if r.problems and r.verdict != "unreached")
    calls = sum(len({c.position for c in cases}) for _, cases, _, _ in runs)
    where = {"install-switch-fail": "of the switch",
             "install-recover-fail": f"of recover after install at {cut[0]}.{cut[1]}",
             "install-rollback-fail": f"of rollback, uncommitted and after install at "
                                      f"{cut[0]}.{cut[1]}"}[op]
    said_counts = {}
    for _, r in results:
        if r.verdict != "unreached":
            said_counts[r.before] = said_counts.get(r.before, 0) + 1
    right_after = ", ".join(f"{n} {k}" for k, n in sorted(said_counts.items(),
                                                           key=lambda kn: -kn[1]))
    summary = (f"{op}: {len(results)} runs at {calls} calls {where} "
               f"(errors {', '.join(FAIL_ERRORS)}): right after: {right_after}; after recover "
               f"{counts['old']} old, {counts['new']} new, {counts['mixed']} mixed, "
               f"{counts['unreached']} unreached; {bad} violations "
               f"({time.monotonic() - started:.0f}s)")
    if counts["unreached"] * 2 > len(results):
        report.failed += 1
        summary += ": most failures were not reached, the runs differ from the clean run (FAIL)"
    say(summary)
    report.lines.append(summary)
    report.lines += spans


def run_one_failure(stage, case):
    """--case: where the switch begins, and the case's place in it, come from
    a clean run."""
    _, install_calls = stage.discover("install-switch-fail", stage.fresh)
    first_change = first_exchange(install_calls, commit_position(install_calls) or 0)
    if case.op == "install-switch-fail":
        for call in install_calls:
            if call.name == case.syscall and call.index == case.when:
                case.position = call.position
    return run_failure_case(stage, case, first_change)
