"""The install fault stage's report: the verdicts, the rows per class and
call, the order of the verdicts along a clean run, and the violations."""
import collections
import shutil
import time

from common import START, ranges

# What the root holds after a case: the old release, the new one, neither
# (mixed), or unreached: the occurrence was not reached, nothing was killed.
VERDICTS = ("old", "new", "mixed", "unreached")

# A case as a violation names it: its ID and what it did.
Named = collections.namedtuple("Named", "id call")


def phases(results):
    """The verdicts in the order of the clean run's calls, runs of one outcome
    joined: where the install's commit point lies."""
    spans = []
    for case, result in sorted(results, key=lambda r: r[0].position):
        if result.verdict == "unreached":
            continue
        key = (result.before, result.verdict)
        if spans and spans[-1][0] == key:
            spans[-1][2] = case
            spans[-1][3] += 1
        else:
            spans.append([key, case, case, 1])
    return [f"{n:4d} kill points, calls #{a.position + 1}-#{b.position + 1} "
            f"({a.syscall} .. {b.syscall}): status {before or '-'} -> {verdict}"
            for (before, verdict), a, b, n in spans]


class Report:
    """The rows, lines and violations of the classes run so far, and their
    counts of passed and failed."""

    def __init__(self, stage):
        self.stage = stage
        self.rows, self.lines, self.violations = [], [], []
        self.passed = self.failed = 0

    def add(self, op, cases_results, skipped):
        groups = {}
        for case, result in cases_results:
            fault = case.fault + ("+" if case.lasting else "")
            groups.setdefault((case.scope, case.syscall, fault), []).append((case, result))
        for (scope, syscall, fault), group in groups.items():
            counts = {v: sum(1 for _, r in group if r.verdict == v) for v in VERDICTS}
            bad = sum(1 for _, r in group if r.problems and r.verdict != "unreached")
            self.rows.append(f"{op:<36} {scope:<7} {syscall:<14} {fault:<7} {len(group):4d} "
                             f"{counts['old']:4d} {counts['new']:4d} {counts['mixed']:5d} "
                             f"{counts['unreached']:4d} {bad:4d}  "
                             f"{ranges([c.when for c, _ in group])}")
        for scope, n in sorted(skipped.items()):
            self.rows.append(f"{op:<36} {scope:<7} {'(sampled)':<14} {'-':<7} {n} further "
                             "calls not tried")

    def record(self, case, result):
        if result.verdict == "unreached":
            return
        if result.problems:
            self.failed += 1
            self.violations.append((case, result))
            keep = self.stage.violation_dir / case.id.replace(":", "_")
            keep.mkdir(exist_ok=True)
            if result.log and result.log.exists():
                shutil.copy(result.log, keep / "strace.log")
        else:
            self.passed += 1

    def violation(self, case_id, title, result):
        """A failed case of a class without kill points: counted and shown
        with its commands."""
        self.failed += 1
        self.violations.append((Named(case_id, title), result))

    def text(self):
        header = (f"{'class (@install kill point)':<36} {'scope':<7} {'syscall':<14} "
                  f"{'fault':<7} {'runs':>4} {'old':>4} {'new':>4} {'mixed':>5} {'unr':>4} "
                  f"{'viol':>4}  occurrences (when=)")
        lines = ["", "Install under SIGKILL and failing calls (old/new: the release after "
                 "recovery; mixed: neither; unr: the occurrence was not reached):"]
        lines += self.lines + ["", header, "-" * len(header)] + self.rows
        for case, result in self.violations:
            lines += ["", f"VIOLATION {case.id}: {case.call}"]
            if result.detail:
                lines.append(f"  {result.detail}")
            lines += [f"  {p}" for p in result.problems]
            lines += [f"  run: {c}" for c in result.commands]
            lines.append(f"  reproduce: tests/faults/run.sh --case {case.id}")
        lines += ["", f"install: {self.passed} passed, {self.failed} failed "
                      f"({time.monotonic() - START:.0f}s)"]
        return "\n".join(lines) + "\n"
