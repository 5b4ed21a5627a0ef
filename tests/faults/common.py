"""What the fault-injection scripts of this folder share: where they write,
messages, their options, running a program under a time limit, the sampling
of frequent calls, and strace's injection rules."""
import argparse
import dataclasses
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

START = time.monotonic()

ROOT = Path(__file__).resolve().parents[2]
WORK = ROOT / "build" / "faults"  # the reports, results and each run's files

RUN_TIMEOUT = 60  # seconds for one run of a program


def say(text):
    print(f"faults: [{time.monotonic() - START:4.0f}s] {text}", flush=True)


def die(text):
    print(f"faults: {text}", file=sys.stderr, flush=True)
    sys.exit(2)


def arguments(doc, quick_help, classes=None):
    """The options of both scripts; classes, when given, are the only names
    --only takes."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "default"))
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--only", action="append", default=[], metavar="CLASS",
                        choices=classes, help="run this class only (repeatable)")
    parser.add_argument("--case", metavar="ID", help="run one case and show its log")
    return parser.parse_args()


@dataclasses.dataclass
class Outcome:
    status: int = None  # exit status of the program, or None
    signal: str = None  # the signal that ended it, or None
    timed_out: bool = False
    out: str = ""
    err: str = ""

    def ended(self):
        if self.timed_out:
            return f"no end within {RUN_TIMEOUT}s"
        return f"killed by {self.signal}" if self.signal else f"exit {self.status}"


def run(cmd, outcome=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """Runs cmd from / in a session of its own, which is killed after
    RUN_TIMEOUT; returns outcome (a fresh Outcome by default) with how the
    run ended and what it wrote to a pipe."""
    outcome = Outcome() if outcome is None else outcome
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            cwd="/", start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        outcome.timed_out = True
    if out is not None:
        outcome.out = out.decode(errors="replace")
    if err is not None:
        outcome.err = err.decode(errors="replace")
    if proc.returncode < 0:
        outcome.signal = signal.Signals(-proc.returncode).name
    else:
        outcome.status = proc.returncode
    return outcome


def ranges(numbers):
    """[1, 2, 3, 7, 9, 10] -> '1-3,7,9-10'"""
    out, numbers = [], sorted(numbers)
    i = 0
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        out.append(str(numbers[i]) if i == j else f"{numbers[i]}-{numbers[j]}")
        i = j + 1
    return ",".join(out)


def sample(indexes, cap):
    """The first, last and evenly spread members of indexes, at most cap."""
    if cap <= 0:
        return []
    if len(indexes) <= cap:
        return list(indexes)
    third = max(1, cap // 3)
    chosen = set(indexes[:third]) | set(indexes[-third:])
    middle = indexes[third:-third]
    rest = cap - len(chosen)
    for k in range(rest):
        chosen.add(middle[(k * len(middle)) // rest + len(middle) // (2 * rest)])
    return sorted(chosen)


def signature(call):
    """A call's name and the files it names, without what changes from run to
    run (the inode number in the name of an unnamed file)."""
    files = re.findall(r'<(/[^>]*)>|"(/[^"]*)"', call.text)
    return call.name, tuple(re.sub(r"#\d+", "#", a or b) for a, b in files)


def inject_option(syscall, fault, when):
    if fault == "KILL":
        how = "signal=KILL"
    elif fault.startswith("retval="):
        how = fault
    else:
        how = f"error={fault}"
    return f"inject={syscall}:{how}:when={when}"
