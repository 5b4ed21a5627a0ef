#!/usr/bin/env python3
"""Fails the system calls of updater_t42vane and t42tool pack one at a time,
with strace's fault injection, and checks what each run leaves behind.

Run it through tests/faults/run.sh, which builds the programs and starts this
script in a private mount namespace. There the fixed paths of the unpacker
(the folders of its package, payload and firmware image, read from the build's
CMake cache) get fresh tmpfs mounts, as /tmp is on the unit, and the real
program of the build runs on them.

For each class of the table (fault_table.py) the script first runs the
program under strace without a fault and reads from that log which calls each
process makes, and how often; then it runs the program once per chosen (call,
occurrence, fault) and judges the outcome. Nothing here names today's calls of
the programs: whatever they call is what gets failed.

This file is the command line; the programs and their fixtures are in
programs.py, the cases and runs in stage.py, the report in report.py, and the
private mount namespace in namespace.py.
"""
import dataclasses
import shlex
import sys

from common import arguments, die
from fault_table import CLASSES, QUICK_CAP
from report import report
from stage import Stage, run_stage


def run_one(stage, case_id):
    parts = case_id.split(":")
    try:
        cls = next(c for c in CLASSES if c.key == parts[0])
        when = int(parts[-1])
    except (StopIteration, ValueError):
        die(f"unknown case '{case_id}'")
    cases, _ = stage.cases(cls)
    match = [c for c in cases if c.id == case_id]
    if not match:
        cases = [c for c in cases if c.syscall == parts[-3] and c.path_label ==
                 (parts[1] if len(parts) == 5 else None)]
        if not cases:
            die(f"no case '{case_id}' in class {cls.key}")
        template = cases[0]
        match = [dataclasses.replace(template, fault=parts[-2], when=when, call="")]
    case = match[0]
    verdict, found, cmd, outcome = stage.run_case(case)
    print(f"input: {stage.describe_input(case)}")
    print(f"strace: {shlex.join(cmd)}")
    print(f"exit: {outcome.status if outcome.signal is None else 'killed by ' + outcome.signal}")
    print("---- strace log")
    print((stage.run_dir / "strace.log").read_text(), end="")
    print("---- stdout")
    print(outcome.out, end="")
    print("---- stderr")
    print(outcome.err, end="")
    print(f"---- verdict: {verdict}")
    for problem in found:
        print(f"  {problem}")
    return 1 if verdict == "violation" else 0


def main():
    args = arguments(__doc__, f"at most {QUICK_CAP} occurrences of a call, one error, "
                               "no loader calls")

    stage = Stage(args)
    stage.setup()
    if args.case:
        return run_one(stage, args.case)
    classes = [c for c in CLASSES if not args.only or c.key in args.only]
    if not classes:
        die(f"no class named {', '.join(args.only)}; the classes: "
            + " ".join(c.key for c in CLASSES))
    rows, violations, stats, loader_outcomes = run_stage(stage, classes)
    lines, passed, failed = report(stage, classes, rows, violations, stats, loader_outcomes)
    text = "\n".join(lines) + "\n"
    print(text, end="")
    (stage.work / "report.txt").write_text(text)
    (stage.work / "result.txt").write_text(f"{passed} {failed}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
