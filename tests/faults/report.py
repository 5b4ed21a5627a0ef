"""The fault stage's report: the settings, the runs per class and per call
with their verdicts, and each violation with the strace command that shows it."""
import shlex
import time

from common import START

# A case's verdict: ok (nothing wrong after the run), loader (the call was the
# dynamic loader's, before the program ran), unreached (the occurrence was not
# reached, so nothing was injected) or violation (something wrong after it).
VERDICTS = ("ok", "loader", "unreached", "violation")


def report(stage, classes, rows, violations, stats, loader_outcomes):
    lines = ["", "Settings (in a private mount namespace):"]
    lines += [f"  {name}: {program.setting()}" for name, program in stage.programs.items()]
    lines += ["", "Injected runs per class (scope 'process': the program's own process, "
             "untraced children; otherwise strace -f -P on that file):"]
    for cls in classes:
        runs, counts, seconds = stats[cls.key]
        lines.append(f"  {cls.key:<15} {runs:4d} runs {seconds:4.0f}s  {cls.title}"
                     + (f"  ({counts['violation']} with violations)"
                        if counts["violation"] else ""))
    lines.append("")
    header = (f"{'class':<15} {'scope':<9} {'syscall':<15} {'fault':<10} {'runs':>4} "
              f"{'ok':>4} {'ldr':>4} {'unr':>4} {'viol':>4}  occurrences (when=)")
    lines += [header, "-" * len(header)]
    for r in rows:
        lines.append(f"{r['class']:<15} {r['scope']:<9} {r['syscall']:<15} {r['fault']:<10} "
                     f"{r['runs']:4d} {r['ok']:4d} {r['loader']:4d} {r['unreached']:4d} "
                     f"{r['violation']:4d}  {r['when']}")
    lines.append("")
    lines.append("ldr: faults in the dynamic loader before the program ran, not the program's "
                 "(" + (", ".join(f"{n} {k}" for k, n in sorted(loader_outcomes.items()))
                        or "none") + ")")
    lines.append("unr: the occurrence was not reached in that run, so nothing was injected")
    kinds = {}
    for case, found, _ in violations:
        for problem in found:
            key = (case.cls.key, problem.split(":")[0])
            kinds[key] = kinds.get(key, 0) + 1
    if kinds:
        lines += ["", "Violations by kind:"]
        lines += [f"  {n:4d}  {cls_key}: {kind}" for (cls_key, kind), n in kinds.items()]
    for case, found, cmd in violations:
        lines += ["", f"VIOLATION {case.id}: {case.call}"]
        lines += [f"  {problem}" for problem in found]
        lines.append(f"  input: {stage.describe_input(case)}")
        lines.append(f"  strace: {shlex.join(cmd)}")
        lines.append(f"  reproduce: tests/faults/run.sh --case {case.id}")
    totals = {v: sum(counts[v] for _, counts, _ in stats.values()) for v in VERDICTS}
    passed = totals["ok"] + totals["loader"]
    lines.append("")
    lines.append(f"{sum(totals.values())} injected runs in {time.monotonic() - START:.0f}s: "
                 f"{totals['ok']} ok, {totals['loader']} not the program's, "
                 f"{totals['unreached']} unreached, {totals['violation']} with violations")
    lines.append(f"{passed} passed, {totals['violation']} failed")
    return lines, passed, totals["violation"]
