"""The install fault stage proper: the releases and the root, the kill points
of a clean run, one killed run per case with the recovery after it and its
verdict, and the classes in the order they build on each other."""
import dataclasses
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import releases
import stracelog
from common import WORK, inject_option, run, sample, say
from install_report import VERDICTS, Report, phases
from install_table import (BULK_CAP, CLASSES, FAIL_CLASSES, LOOK_CAP, NOT_KILLED, OTHER_CAP,
                           QUICK_BULK_CAP, QUICK_LOOK_CAP, QUICK_OTHER_CAP, QUICK_RECOVER_POINTS,
                           RECOVER_POINTS, changes, file_signature)
from namespace import in_private_namespace, mount_tmpfs

# What recover may say it did, after an interruption, for the release it left.
RECOVER_SAYS = {
    "old": ("recovered: the interrupted install was discarded, the old release stays",
            "recovered: the interrupted rollback was completed, the previous release is back"),
    "new": ("recovered: the interrupted install was completed, uncommitted",
            "recovered: the interrupted commit was completed, the new release is final"),
}


def fail(text):
    """Ends the script on a fault of the setting, counted as one failure."""
    print(f"faults: {text}", file=sys.stderr, flush=True)
    WORK.mkdir(parents=True, exist_ok=True)
    (WORK / "install-result.txt").write_text("0 1\n")
    sys.exit(2)


@dataclasses.dataclass
class Case:
    op: str  # the class: install, install-recover, ...
    syscall: str
    when: int
    scope: str = ""  # state, root, archive or other
    call: str = ""  # as the clean run showed it
    position: int = 0  # among the clean run's calls
    before: tuple = None  # the install's kill point (syscall, when) that the case starts from
    fault: str = "KILL"  # or the errno that the call fails with
    lasting: bool = False  # the call fails from its occurrence when on, not once

    @property
    def id(self):
        where = f"{self.before[0]}.{self.before[1]}:" if self.before else ""
        if self.fault == "KILL":
            return f"{self.op}:{where}{self.syscall}:{self.when}"
        return f"{self.op}:{where}{self.syscall}:{self.fault}:{self.when_text}"

    @property
    def when_text(self):
        return f"{self.when}+" if self.lasting else str(self.when)

    @staticmethod
    def parse(text):
        """The case an ID names: CLASS:[CALL.WHEN:]CALL:WHEN for a kill,
        CLASS:[CALL.WHEN:]CALL:ERRNO:WHEN[+] for a failure (the first CALL.WHEN
        the install's kill point that it starts from)."""
        parts = text.split(":")
        op = parts[0]
        if op not in CLASSES or op in ("install-ops", "install-plant", "install-lock"):
            return None
        failing = op in FAIL_CLASSES
        plain = 4 if failing else 3
        before = None
        try:
            if len(parts) == plain + 1:
                name, when = parts[1].rsplit(".", 1)
                before = (name, int(when))
                del parts[1]
            if len(parts) != plain:
                return None
            if not failing:
                return Case(op, parts[1], int(parts[2]), before=before)
            return Case(op, parts[1], int(parts[3].rstrip("+")), before=before,
                        fault=parts[2], lasting=parts[3].endswith("+"))
        except ValueError:
            return None


@dataclasses.dataclass
class Result:
    verdict: str  # old, new, mixed or unreached
    problems: list
    commands: list  # what ran, in order, for the report
    before: str = ""  # the state word right after the kill
    log: Path = None
    detail: str = ""  # what a mixed tree holds


class Stage:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.bulk_cap = QUICK_BULK_CAP if args.quick else BULK_CAP
        self.other_cap = QUICK_OTHER_CAP if args.quick else OTHER_CAP
        self.look_cap = QUICK_LOOK_CAP if args.quick else LOOK_CAP
        self.work = WORK / "install"
        self.program = Path(args.build).resolve() / "t42-update" / "t42-update"
        self.root = self.work / "root"
        self.pristine = self.work / "old"
        self.archive = self.work / "new.tar"
        self.log = self.work / "strace.log"
        self.violation_dir = self.work.parent / "install-violations"

    # -- Setting -------------------------------------------------------------

    def setup(self):
        if not os.access(self.program, os.X_OK):
            fail(f"{self.program} is missing: build it first (tests/faults/run.sh does)")
        if os.geteuid() != 0:
            fail("the releases have other owners than root: run as root")
        if not in_private_namespace():
            fail("not in a private mount namespace: run tests/faults/run.sh")
        for folder in (self.work, self.violation_dir):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        # On a tmpfs the durability calls cost nothing, and a kill is a kill
        # on any file system: the emulated unit cuts the power on UBIFS.
        mount_tmpfs(self.work, "256m")
        old, new = releases.releases()
        releases.write_tar(old, self.work / "old.tar")
        releases.write_tar(new, self.archive)
        # The old release in place as an install leaves it, committed: with
        # its manifest in the state folder, which the new release's removals
        # go by.
        self.pristine.mkdir(mode=0o755)
        os.chmod(self.pristine, 0o755)
        for args in (("install", str(self.work / "old.tar")), ("commit",)):
            made = run([str(self.program), "--root", str(self.pristine), *args])
            if made.status != 0:
                fail(f"{args[0]} of the old release onto an empty root ends {made.ended()}: "
                     f"{made.err.strip()}")
        root_node = releases.snapshot(self.pristine).tree["."]
        self.old = releases.model(root_node, old)
        self.new = releases.model(root_node, new)
        # The models are what tar -x of each release makes of an empty root,
        # and the old root is the old model, or the verdicts mean nothing.
        for name, archive, expected in (("old", self.work / "old.tar", self.old),
                                        ("new", self.archive, self.new)):
            self.empty()
            run(["tar", "-x", "-C", str(self.root), "-f", str(archive)])
            self.expect_tree(expected, f"tar -x does not make the {name} release the harness "
                                       "expects")
        self.fresh()
        self.expect_tree(self.old, "the installed old release is not the one the harness "
                                   "expects")
        self.check_snapshot()
        changed = sum(1 for p in self.new if self.new[p] != self.old.get(p))
        removed = sum(1 for p in self.old if p not in self.new)
        say(f"install: {len(self.old)} paths in the old release, {len(self.new)} in the "
            f"new, {changed} changed or added, {removed} removed; archive "
            f"{self.archive.stat().st_size} bytes; root {self.root}")

    def check_snapshot(self):
        """Each thing a snapshot records, changed alone in the new release,
        must make the tree mixed."""
        def content(path):
            st = os.lstat(path)
            with open(path, "r+b") as f:
                f.seek(st.st_size // 2)
                byte = f.read(1)
                f.seek(st.st_size // 2)
                f.write(bytes([byte[0] ^ 1]))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def retarget(path):
            os.unlink(path)
            os.symlink("vaned.old", path)
            os.lchown(path, 0, 0)
            os.utime(path, ns=(0, self.new["bin/helper"].mtime), follow_symlinks=False)

        def unlink_pair(path):
            shutil.copy2(path, f"{path}.copy")
            st = os.lstat(path)
            os.chown(f"{path}.copy", st.st_uid, st.st_gid)
            os.replace(f"{path}.copy", path)

        def as_old(path):  # the old release's object back at path
            if os.path.lexists(path):
                os.unlink(path)
            old = self.pristine / os.path.relpath(path, self.root)
            subprocess.run(["cp", "-a", str(old), path], check=True)

        def old_time(path):
            rel = os.path.relpath(path, self.root)
            os.utime(path, ns=(0, self.old[rel].mtime), follow_symlinks=False)

        changes = {
            "content": ("firmware/blob.bin", content),
            "mode": ("etc/vane.conf", lambda p: os.chmod(p, 0o600)),
            "owner": ("data/state.db", lambda p: os.chown(p, 1002, 1000)),
            "file mtime": ("bin/vaned", lambda p: os.utime(p, (1, 1))),
            "link mtime": ("lib/libvane.so", lambda p: os.utime(p, (1, 1),
                                                                  follow_symlinks=False)),
            "link target": ("bin/helper", retarget),
            "hard-link group": ("share/doc/README.txt", unlink_pair),
            "re-timed file": ("etc/timed.conf", old_time),
            "re-timed link": ("lib/libvane.so.0", old_time),
            "removed file": ("etc/legacy.conf", as_old),
            "removed folder": ("share/legacy", as_old),
            "folder turned link": ("lib/modules", as_old),
        }
        for what, (path, change) in changes.items():
            self.empty()
            run(["tar", "-x", "-C", str(self.root), "-f", str(self.archive)])
            change(str(self.root / path))
            tree = releases.snapshot(self.root).tree
            if releases.compare(tree, self.old, self.new)[0] != "mixed":
                fail(f"the snapshot misses a change of {what} ({path})")

    def fresh(self):
        """The root as the old release, with nothing of an earlier run."""
        if self.root.exists():
            shutil.rmtree(self.root)
        subprocess.run(["cp", "-a", str(self.pristine), str(self.root)], check=True)

    def empty(self):
        """The root as an empty folder with the old root's own metadata."""
        if self.root.exists():
            shutil.rmtree(self.root)
        self.root.mkdir()
        shutil.copystat(self.pristine, self.root)
        st = os.lstat(self.pristine)
        os.chown(self.root, st.st_uid, st.st_gid)

    def expect_tree(self, expected, text):
        if (snap := releases.snapshot(self.root)).tree != expected:
            diff = [p for p in set(snap.tree) | set(expected)
                    if snap.tree.get(p) != expected.get(p)]
            fail(f"{text}: {', '.join(sorted(diff))}")

    def t42(self, *args):
        return [str(self.program), "--root", str(self.root), *args]

    def command(self, op):
        """The program that the class kills."""
        return {
            "install": self.t42("install", str(self.archive)),
            "install-recover": self.t42("recover"),
            "install-rollback": self.t42("rollback"),
            "install-commit": self.t42("commit"),
            "install-switch-fail": self.t42("install", str(self.archive)),
            "install-recover-fail": self.t42("recover"),
            "install-rollback-fail": self.t42("rollback"),
            # --recursive-unlink: tar empties each folder it extracts, so that
            # a whole run gives the new release, removals included.
            "install-control": ["tar", "-x", "--recursive-unlink", "-C", str(self.root), "-f",
                                str(self.archive)],
        }[op]

    def traced(self, cmd, syscall, when, fault="KILL"):
        return (["strace", "-o", str(self.log), "-qq", "-y", "-e", f"trace={syscall}", "-e",
                 inject_option(syscall, fault, when), "--"] + cmd)

    def status(self):
        result = run(self.t42("status"))
        if result.status != 0:
            return f"(status: {result.ended()}: {result.err.strip()})"
        return result.out.strip()

    # -- Kill points ---------------------------------------------------------

    def scope(self, call):
        """Which watched path the call names (by path, or by descriptor as -y
        shows it)."""
        for label, path in (("state", self.root / releases.STATE), ("root", self.root),
                            ("archive", self.archive)):
            if re.search(r'[<"]' + re.escape(str(path)) + r'(/[^">]*)?[">]', call.text):
                return label
        return "other"

    def discover(self, op, prepare):
        """The calls of a clean traced run of the class's program, after
        prepare() has set the root up."""
        prepare()
        cmd = ["strace", "-o", str(self.log), "-qq", "-y", "--"] + self.command(op)
        outcome = run(cmd)
        log = stracelog.parse(self.log)
        if outcome.status != 0 or not log.calls:
            fail(f"{op}: the clean traced run ends {outcome.ended()}: {shlex.join(cmd)}\n"
                 f"{outcome.err}")
        if len(log.pids()) > 1 or any(c.name in ("clone", "clone3", "fork", "vfork")
                                      for c in log.calls):
            say(f"{op}: the program starts other processes; only its own calls are killed")
        return outcome, log.of(log.first_pid)

    def kill_points(self, op, calls, start=0, others=True, signature=file_signature):
        """The calls to kill at (from the call at position start on), and how
        many were left out, by scope.

        A kill leaves the file system as the calls before it left it, so a
        kill at a call that changes nothing is the same cut as one at the next
        call that does. Every call that changes a watched path is tried (long
        runs of one call on one file, the writes of a large file, sampled);
        calls that only look at one are sampled per name, and so are the calls
        on nothing watched (none without others), all those before the first
        watched call as one. A run is what signature(call) finds alike."""
        groups, caps, skipped = {}, {}, {}
        started = False
        for call in calls:
            if (call.position < start or call.name in NOT_KILLED
                    or (call.name == "execve" and call.index == 1)):
                continue
            scope = self.scope(call)
            started = started or scope != "other"
            if scope == "other":
                key = ("other", call.name if started else "(start-up)")
                cap = self.other_cap if others else 0
            elif changes(call):
                key, cap = (scope, *signature(call)), None
            else:
                key, cap = (scope, call.name, "(looks)"), self.look_cap
            groups.setdefault(key, []).append(call)
            caps[key] = cap
        chosen = []
        for key, group in groups.items():
            cap = caps[key]
            if cap is None:
                cap = len(group) if len(group) <= 2 * self.bulk_cap else self.bulk_cap
            picked = set(sample([c.position for c in group], cap))
            chosen += [Case(op, c.name, c.index, key[0], c.short(), c.position)
                       for c in group if c.position in picked]
            if len(group) > len(picked):
                skipped[key[0]] = skipped.get(key[0], 0) + len(group) - len(picked)
        return sorted(chosen, key=lambda c: c.position), skipped

    # -- One case ------------------------------------------------------------

    def install_plain(self, commands):
        cmd = self.t42("install", str(self.archive))
        commands.append(shlex.join(cmd))
        outcome = run(cmd)
        if outcome.status != 0:
            return f"the install without a fault ends {outcome.ended()}: {outcome.err.strip()}"
        return None

    def run_case(self, case):
        commands = [f"cp -a {self.pristine} {self.root}"]
        self.fresh()
        if case.op in ("install-rollback", "install-commit"):
            if problem := self.install_plain(commands):
                return Result("mixed", [problem], commands)
        if case.before:
            cmd = self.traced(self.t42("install", str(self.archive)), *case.before)
            commands.append(shlex.join(cmd))
            if (first := run(cmd)).signal != "SIGKILL":
                return Result("unreached", [f"the install's kill point: {first.ended()}"],
                              commands)
        cmd = self.traced(self.command(case.op), case.syscall, case.when)
        commands.append(shlex.join(cmd))
        killed = run(cmd)
        log = stracelog.parse(self.log)
        hit = [c for c in log.calls if c.name == case.syscall and c.text.endswith("= ?")]
        if hit:
            case.call = hit[-1].short()
        if killed.signal != "SIGKILL":
            return Result("unreached", [f"no kill: {killed.ended()}"], commands, log=self.log)
        if case.op == "install-control":
            tree = releases.snapshot(self.root).tree
            verdict, text = releases.compare(tree, self.old, self.new)
            return Result(verdict, [], commands, log=self.log, detail=text)
        before = self.status()
        problems = []
        recover = self.t42("recover")
        commands.append(shlex.join(recover))
        outcome = run(recover)
        if outcome.status != 0:
            problems.append(f"recover ends {outcome.ended()}: {outcome.err.strip()}")
        allowed = {"old": {"idle"}, "new": {"uncommitted"}}
        if case.op == "install-commit":
            allowed = {"new": {"idle", "uncommitted"}}
        verdict, found = self.judge(allowed)
        problems += found
        if before == "interrupted" and verdict in RECOVER_SAYS and not any(
                words in outcome.err for words in RECOVER_SAYS[verdict]):
            problems.append(f"recover left the {verdict} release but said: {outcome.err.strip()}")
        if (verdict == "new" and not problems and not self.quick
                and case.op in ("install", "install-recover") and self.status() == "uncommitted"):
            # What the install kept must still give back the old release.
            problems += self.roll_back(commands, "after recover")
        return Result(verdict, problems, commands, before, self.log)

    def roll_back(self, commands, when, allowed=None):
        """Runs rollback (its command line added to commands) and judges the
        root after it, by default the old release and idle: the problems."""
        cmd = self.t42("rollback")
        commands.append(shlex.join(cmd))
        problems = []
        if (outcome := run(cmd)).status != 0:
            problems.append(f"rollback {when} ends {outcome.ended()}: {outcome.err.strip()}")
        found = self.judge(allowed or {"old": {"idle"}})[1]
        return problems + [f"after the rollback {when}: {p}" for p in found]

    def judge(self, allowed):
        """The verdict on the root and what is wrong with it: a tree of neither
        release, a state word that does not fit the tree, anything left in the
        state folder of an idle root but the manifest of the release in place,
        or a tree that verify does not find to be the release its manifest
        names."""
        snap = releases.snapshot(self.root)
        verdict, text = releases.compare(snap.tree, self.old, self.new)
        if verdict == "mixed":
            return verdict, [text]
        problems = []
        word = self.status()
        if verdict not in allowed:
            problems.append(f"the {verdict} release, status {word}")
        elif word not in allowed[verdict]:
            problems.append(f"the {verdict} release, but status says {word}")
        left = [p for p in snap.state if p != "manifest"]
        if left and word == "idle":
            shown = ", ".join(left[:4]) + (", ..." if len(left) > 4 else "")
            problems.append(f"left in {releases.STATE}: {shown}")
        if word in ("idle", "uncommitted"):
            checked = run(self.t42("verify"))
            if checked.status != 0:
                problems.append(f"verify ends {checked.ended()}: "
                                f"{(checked.out + checked.err).strip()[:300]}")
        return verdict, problems

    # -- Operations without faults -------------------------------------------

    def ops(self):
        """(name, problems) of each fault-free check of rollback and commit."""
        checks = []

        def step(args, ok, problems):
            outcome = run(self.t42(*args))
            if (outcome.status == 0) != ok:
                problems.append(f"{' '.join(args[:1])} ends {outcome.ended()}"
                                + (" (should fail)" if not ok else f": {outcome.err.strip()}"))

        def check(name, steps, expected):
            self.fresh()
            problems = []
            for args, ok in steps:
                step(args, ok, problems)
            problems += self.judge(expected)[1]
            checks.append((name, problems))

        archive = str(self.archive)
        check("install, then rollback: the old release", [(("install", archive), True),
                                                          (("rollback",), True)],
              {"old": {"idle"}})
        check("install, commit, then rollback refused: the new release",
              [(("install", archive), True), (("commit",), True), (("rollback",), False)],
              {"new": {"idle"}})
        check("rollback with nothing installed refused", [(("rollback",), False)],
              {"old": {"idle"}})
        check("a second install while one is uncommitted refused",
              [(("install", archive), True), (("install", archive), False)],
              {"new": {"uncommitted"}})
        return checks


def representative(results, count):
    """Interruption points of the install that lead to different recoveries:
    within the staging, just after the commit point, within the switch, at
    the end of the staging, at the end of the switch (the first count of
    them)."""
    reached = [(c, r) for c, r in sorted(results, key=lambda x: x[0].position)
               if r.verdict in ("old", "new") and not r.problems]
    old = [c for c, r in reached if r.verdict == "old" and r.before == "interrupted"]
    new = [c for c, r in reached if r.verdict == "new"]
    picks = []
    if old:
        picks.append(old[len(old) // 2])
    if new:
        picks += [new[0], new[len(new) // 2]]
    if old:
        picks.append(old[-1])
    if new:
        picks.append(new[-1])
    return list({c.id: c for c in picks}.values())[:count]


def run_class(stage, report, op, prepare, extra=None, record=True):
    started = time.monotonic()
    _, calls = stage.discover(op, prepare)
    cases, skipped = stage.kill_points(op, calls)
    if extra:
        for case in cases:
            case.before = extra
    results = []
    for case in cases:
        result = stage.run_case(case)
        if record:
            report.record(case, result)
        results.append((case, result))
    counts = {v: sum(1 for _, r in results if r.verdict == v) for v in VERDICTS}
    bad = sum(1 for _, r in results if r.problems and r.verdict != "unreached")
    where = f" after install at {extra[0]}.{extra[1]}" if extra else ""
    if counts["unreached"] * 2 > len(cases):
        # The runs no longer follow the clean run: the verdicts would prove
        # nothing.
        report.failed += 1
        report.lines.append(f"{op}{where}: {counts['unreached']} of {len(cases)} kill points "
                            "not reached: the runs differ from the clean run (FAIL)")
    summary = (f"{op}{where}: {len(cases)} kill points of {len(calls)} calls: "
               f"{counts['old']} old, {counts['new']} new, {counts['mixed']} mixed, "
               f"{counts['unreached']} unreached; {bad} violations "
               f"({time.monotonic() - started:.0f}s)")
    say(summary)
    report.lines.append(summary)
    report.add(op + (f"@{extra[0]}.{extra[1]}" if extra else ""), results, skipped)
    return results


def run_stage(stage, only):
    """Runs the classes that only names, or all of them, each after the runs
    it builds on; returns the Report."""
    def wanted(op):
        return not only or op in only

    report = Report(stage)
    install_results = []
    if wanted("install") or wanted("install-recover"):
        install_results = run_class(stage, report, "install", stage.fresh,
                                    record=wanted("install"))
        report.lines += ["  " + p for p in phases(install_results)]
    if wanted("install-recover"):
        points = representative(install_results,
                                QUICK_RECOVER_POINTS if stage.quick else RECOVER_POINTS)
        for point in points:
            def interrupted(point=point):
                stage.fresh()
                run(stage.traced(stage.t42("install", str(stage.archive)), point.syscall,
                                 point.when))
            run_class(stage, report, "install-recover", interrupted,
                      (point.syscall, point.when))

    def installed():
        stage.fresh()
        if problem := stage.install_plain([]):
            fail(problem)

    for op in ("install-rollback", "install-commit"):
        if wanted(op):
            results = run_class(stage, report, op, installed)
            report.lines += ["  " + p for p in phases(results)]
    if wanted("install-control"):
        control = run_class(stage, report, "install-control", stage.fresh, record=False)
        mixed = [r for _, r in control if r.verdict == "mixed"]
        line = (f"control: tar -x of the new release killed at {len(control)} points: "
                f"{sum(1 for _, r in control if r.verdict == 'old')} old, "
                f"{sum(1 for _, r in control if r.verdict == 'new')} new, "
                f"{len(mixed)} mixed")
        if mixed:
            report.passed += 1
            line += f"; e.g. {mixed[len(mixed) // 2].detail}"
        else:
            report.failed += 1
            line += ": the harness saw no mixed tree (FAIL)"
        report.lines.append(line)
    if wanted("install-ops"):
        for name, problems in stage.ops():
            report.lines.append(f"install-ops: {name}: {'FAIL' if problems else 'ok'}")
            if problems:
                report.failed += 1
                report.lines += [f"  {p}" for p in problems]
            else:
                report.passed += 1
    return report
