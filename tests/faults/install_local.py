"""What a local user and a second install can do to a running install, made
deterministic by stopping the install at chosen system calls (strace's
`inject=CALL:signal=STOP:when=N`: the call runs, then the process stops until
SIGCONT).

install-plant: while the install is stopped (after it took its lock, after
the plan looked at the paths in tmp/, while staging, just before and just
after the commit point, at the switch's first exchange, and between the
switch's look at the planted path and its exchange), a process of uid 65534
plants in tmp/ (mode 1777, on the root's own file system) a symbolic link to
a folder outside the root where the release makes a folder, a folder where
it makes a file, a file at a new path, or a folder tree where the release
needs its own folders. The install must complete, with each planted object
kept aside in the state folder and named in a line and the release's own
objects in place, or fail before its commit point naming the path, the old
release intact and idle. A planted object is never adopted (a release file in
a planted folder, a planted folder as a release folder) nor followed (the
folder outside stays as it was), and the root is never wedged: recover ends
idle or uncommitted, and a rollback gives the old release with each planted
object back where it was planted.

install-lock: install A stopped once it holds the root's lock (or in its
switch): install B is refused as busy (exit 9) before it reads anything, and
so are recover, rollback and commit, which change nothing; and B stopped
just before its lock while A installs: B is refused as busy under the lock
when A's release is uncommitted, and when A committed it, B plans on A's tree,
and rolling B back gives A's tree exactly.
"""
import dataclasses
import os
import shlex
import signal
import subprocess
import time

import releases
import stracelog
from common import RUN_TIMEOUT, Outcome, run, say
from install_stage import Result

NOBODY = 65534
PLANTER = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


@dataclasses.dataclass(frozen=True)
class Plant:
    path: str  # the top of what is planted, relative to the root
    shell: str  # what uid 65534 runs to plant it ({root} and {outside} filled in)
    title: str


PLANTS = {
    "link": Plant(releases.TMP_FOLDER, "ln -s {outside} {root}/tmp/vane",
                  "a symbolic link to a folder outside the root where the release makes a "
                  "folder"),
    "folder-at-file": Plant(releases.TMP_FILE,
                            "mkdir {root}/tmp/vane.id && echo mine > {root}/tmp/vane.id/mine",
                            "a folder where the release makes a file"),
    "file": Plant(releases.TMP_FILE, "echo mine > {root}/tmp/vane.id",
                  "a file at a path new in the release"),
    "folders": Plant(releases.TMP_FOLDER,
                     "mkdir -p {root}/tmp/vane/cache && echo mine > {root}/tmp/vane/cache/mine",
                     "the folders that the release needs (tmp/vane, tmp/vane/cache)"),
}

# Where the install stops for a plant, after: its lock (the plan sees the
# plant), the plan's look at tmp/vane.id (it saw nothing), its first write of
# a staged file, the sync of journal.new (just before the commit point), the
# journal's rename (the commit point), the switch's first exchange, and its
# look at the planted path just before that path's exchange.
STEPS = ("lock", "plan", "staging", "before-commit", "after-commit", "switch", "exchange")


def stop_calls(stage, calls, path):
    """The call of each step in the clean run's calls, for a plant at path."""
    root, state = str(stage.root), str(stage.root / releases.STATE)
    commit = next(c for c in calls if c.name.startswith("rename")
                  and '"journal.new"' in c.text and '"journal"' in c.text)
    folder, name = os.path.split(path)

    def first(test, after=-1):
        return next((c for c in calls if c.position > after and test(c)), None)

    looks = [c for c in calls if c.position < commit.position and c.name == "newfstatat"
             and f'<{root}>, "{releases.TMP_FILE}"' in c.text]
    exchange = first(lambda c: c.name == "renameat2" and f'<{root}/{folder}>, "{name}"' in c.text,
                     commit.position)
    found = {
        "lock": first(lambda c: c.name == "flock"),
        "plan": looks[0] if looks else None,
        "staging": first(lambda c: c.name == "pwrite64" and f"<{state}/" in c.text),
        "before-commit": next((c for c in reversed(calls[:commit.position])
                               if c.name == "fsync"), None),
        "after-commit": commit,
        "switch": first(lambda c: c.name == "renameat2", commit.position),
        # The switch's last look at the path before it is exchanged: a plant
        # there meets the rename that expected nothing.
        "exchange": next((c for c in reversed(calls[:exchange.position])
                          if c.name == "newfstatat" and f'<{root}/{folder}>, "{name}"' in c.text),
                         None) if exchange else None,
    }
    return found


def run_stopped(cmd, log, while_stopped):
    """Runs cmd (strace with a STOP injection writing log), calls
    while_stopped() once the traced program stopped, continues it, and returns
    (Outcome, whether it stopped)."""
    outcome = Outcome()
    log.unlink(missing_ok=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd="/", start_new_session=True)
    stopped, deadline = False, time.monotonic() + RUN_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        if log.exists() and "--- stopped by SIGSTOP ---" in log.read_text(errors="replace"):
            stopped = True
            break
        time.sleep(0.005)
    if stopped:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            tracee = int(f.read().split()[0])
        try:
            while_stopped()
        finally:
            os.kill(tracee, signal.SIGCONT)
    try:
        out, err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        outcome.timed_out = True
    outcome.out, outcome.err = out.decode(errors="replace"), err.decode(errors="replace")
    if proc.returncode < 0:
        outcome.signal = signal.Signals(-proc.returncode).name
    else:
        outcome.status = proc.returncode
    return outcome, stopped


def stopped_at(stage, cmd, call):
    return (["strace", "-o", str(stage.log), "-qq", "-y", "-e", f"trace={call.name}", "-e",
             f"inject={call.name}:signal=STOP:when={call.index}", "--"] + cmd)


# ---- Plants ------------------------------------------------------------------


def objects_below(top):
    """(path relative to top, inode, uid) of top and all below it."""
    found = []
    st = os.lstat(top)
    found.append((".", st.st_ino, st.st_uid))
    if os.path.isdir(top) and not os.path.islink(top):
        for folder, dirs, files in os.walk(top):
            for n in dirs + files:
                p = os.path.join(folder, n)
                s = os.lstat(p)
                found.append((os.path.relpath(p, top), s.st_ino, s.st_uid))
    return sorted(found)


def find_inode(top, inode):
    """The path below top of the object with that inode, or None."""
    for folder, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(folder, n)
            if os.lstat(p).st_ino == inode:
                return p
    return None


class PlantCase:
    def __init__(self, stage, step, kind):
        self.stage, self.step, self.kind = stage, step, kind
        self.plant = PLANTS[kind]
        self.id = f"install-plant:{step}:{kind}"
        self.outside = stage.work / "outside"

    def plant_now(self, record):
        cmd = PLANTER + ["sh", "-c", self.plant.shell.format(root=self.stage.root,
                                                            outside=self.outside)]
        record["command"] = shlex.join(cmd)
        made = run(cmd)
        record["status"] = made.status
        record["err"] = made.err.strip()
        if made.status == 0:
            record["objects"] = objects_below(self.stage.root / self.plant.path)

    def rest(self, tree):
        """The tree without what was planted."""
        top = self.plant.path
        return {p: n for p, n in tree.items() if p != top and not p.startswith(top + "/")}

    def check_kept(self, planted, problems, aside=False):
        """The planted objects in place (or, aside, anywhere in the state
        folder, found by inode) as the user left them: nothing added, nothing
        taken."""
        if aside:
            where = releases.STATE
            found = find_inode(self.stage.root / releases.STATE, planted[0][1])
        else:
            where = self.plant.path
            found = str(self.stage.root / self.plant.path)
            if not os.path.lexists(found) or os.lstat(found).st_ino != planted[0][1]:
                found = None
        if found is None:
            problems.append(f"the planted {self.plant.path} is not in {where}")
            return
        now = objects_below(found)
        if now != planted:
            extra = sorted({p for p, _, _ in now} - {p for p, _, _ in planted})
            problems.append(f"the planted {self.plant.path} (at {found}) changed: "
                            + (f"it holds {', '.join(extra)} now" if extra else
                               "its objects differ"))

    def run(self, step_call):
        stage, commands, problems = self.stage, [], []
        stage.fresh()
        if self.outside.exists():
            subprocess.run(["rm", "-rf", str(self.outside)], check=True)
        self.outside.mkdir()
        (self.outside / "keep").write_text("outside the root\n")
        before_outside = releases.snapshot(self.outside).tree
        commands.append(f"cp -a {stage.pristine} {stage.root}")
        cmd = stopped_at(stage, stage.t42("install", str(stage.archive)), step_call)
        commands.append(shlex.join(cmd))
        record = {}
        outcome, stopped = run_stopped(cmd, stage.log, lambda: self.plant_now(record))
        if not stopped:
            return Result("unreached", [f"the install did not stop: {outcome.ended()}"],
                          commands)
        commands.append(f"while it is stopped: {record['command']}; then SIGCONT to it")
        planted = record.get("objects")
        shown = f"{stage.root}/{self.plant.path}"
        word = stage.status()
        snap = releases.snapshot(stage.root)
        if planted is None:
            verdict = "refused by the kernel"
            problems += [f"plant refused ({record['err']}), then: {p}"
                         for p in stage.judge({"new": {"uncommitted"}})[1]]
        elif outcome.status == 0:
            verdict = "kept aside"
            if snap.tree != stage.new:
                problems.append("the install completed, but the tree is not the new release: "
                                + releases.compare(snap.tree, stage.old, stage.new)[1])
            if word != "uncommitted":
                problems.append(f"the install completed, but the status says {word}")
            self.check_kept(planted, problems, aside=True)
            if shown not in outcome.err:
                problems.append(f"the install completed without a line naming {shown}")
        else:
            verdict = "refused"
            if outcome.status != 6 or "rolled back" in outcome.err:
                problems.append(f"the install failed after its commit point or otherwise "
                                f"({outcome.ended()})")
            if shown not in outcome.err:
                problems.append(f"the install failed without naming {shown}")
            if self.rest(snap.tree) != self.rest(stage.old) or word != "idle":
                problems.append(f"the old release is not intact and idle ({word}): "
                                + releases.compare(self.rest(snap.tree), self.rest(stage.old),
                                                   self.rest(stage.new))[1])
            left = [p for p in snap.state if p != "manifest"]
            if left:
                problems.append(f"left in {releases.STATE}: {', '.join(left[:4])}")
            self.check_kept(planted, problems)
        # Never wedged: recover ends idle or uncommitted, and a rollback gives
        # the old release with the planted objects back in place.
        recover = stage.t42("recover")
        commands.append(shlex.join(recover))
        recovered = run(recover)
        after = stage.status()
        if recovered.status != 0 or after not in ("idle", "uncommitted"):
            problems.append(f"recover ends {recovered.ended()}, status {after}: "
                            f"{recovered.err.strip()}")
        if after == "uncommitted":
            back = stage.t42("rollback")
            commands.append(shlex.join(back))
            rolled = run(back)
            snap = releases.snapshot(stage.root)
            if rolled.status != 0 or stage.status() != "idle":
                problems.append(f"rollback ends {rolled.ended()}: {rolled.err.strip()}")
            expected = stage.old if planted is None else self.rest(stage.old)
            if (self.rest(snap.tree) if planted else snap.tree) != expected:
                problems.append("after the rollback, the old release is not back: "
                                + releases.compare(snap.tree, stage.old, stage.new)[1])
            if planted:
                self.check_kept(planted, problems)
            left = [p for p in snap.state if p != "manifest"]
            if left:
                problems.append(f"after the rollback, left in {releases.STATE}: "
                                f"{', '.join(left[:4])}")
        if (checked := run(stage.t42("verify"))).status != 0:
            problems.append(f"verify ends {checked.ended()}: "
                            f"{(checked.out + checked.err).strip()[:300]}")
        if releases.snapshot(self.outside).tree != before_outside:
            problems.append(f"the folder outside the root ({self.outside}) changed")
        return Result(verdict, problems, commands,
                      detail=f"install ends {outcome.ended()}: {outcome.err.strip()}")


def run_plants(stage, report, case_id=None):
    """The plant cases (or the one case_id names); returns the results."""
    started = time.monotonic()
    _, calls = stage.discover("install", stage.fresh)
    results = []
    for kind in PLANTS:
        steps = stop_calls(stage, calls, PLANTS[kind].path)
        for step in STEPS:
            case = PlantCase(stage, step, kind)
            if case_id and case.id != case_id:
                continue
            call = steps[step]
            if call is None:
                result = Result("unreached", [f"the clean run has no call for step {step}"],
                                [])
            else:
                result = case.run(call)
                case.call = call.short()
            results.append((case, result))
    if case_id:
        return results
    counts = {}
    for case, result in results:
        counts[result.verdict] = counts.get(result.verdict, 0) + 1
        if result.problems:
            report.violation(case.id, f"{case.plant.title}, stopped at {case.step}: "
                             f"{getattr(case, 'call', '')}", result)
        else:
            report.passed += 1
    bad = sum(1 for _, r in results if r.problems)
    summary = (f"install-plant: {len(results)} runs ({len(STEPS)} stops x {len(PLANTS)} "
               f"plants by uid {NOBODY} in tmp/): "
               + ", ".join(f"{n} {v}" for v, n in sorted(counts.items()))
               + f"; {bad} violations ({time.monotonic() - started:.0f}s)")
    say(summary)
    report.lines.append(summary)
    return results


# ---- Two installs ------------------------------------------------------------


# What t42-update says when it refuses as busy: another process holds the
# lock, or (the install's check before the lock) the records show an install
# under way.
BUSY_WORDS = ("another process is installing into this root", "was interrupted",
              "holds an uncommitted release")


def busy_words(outcome):
    return any(words in outcome.err for words in BUSY_WORDS)


def race_busy(stage, calls, where):
    """Install A stopped at where (after its lock, or in its switch): install
    B is refused as busy before it reads anything, and so are recover,
    rollback and commit (not after the lock alone: they find nothing to do
    there and say so); none changes anything, and A then completes."""
    problems, commands = [], [f"cp -a {stage.pristine} {stage.root}"]
    commit = next(c for c in calls if c.name.startswith("rename")
                  and '"journal.new"' in c.text and '"journal"' in c.text)
    call = (next(c for c in calls if c.name == "flock") if where == "lock" else
            [c for c in calls if c.position > commit.position and c.name == "renameat2"][1])
    stage.fresh()
    cmd = stopped_at(stage, stage.t42("install", str(stage.archive)), call)
    commands.append(shlex.join(cmd))
    b_log = stage.work / "strace-b.log"
    others = [("install", str(stage.archive))]
    if where == "switch":
        others += [("recover",), ("rollback",), ("commit",)]

    def while_stopped():
        before = releases.snapshot(stage.root)
        for args in others:
            other = ["strace", "-o", str(b_log), "-qq", "-y", "--"] + stage.t42(*args)
            commands.append(f"while it is stopped: {shlex.join(other)}")
            second = run(other)
            if second.status in (0, None) or not busy_words(second):
                problems.append(f"{args[0]} while install A holds the lock ends "
                                f"{second.ended()}: {second.err.strip()}")
            if args[0] == "install" and second.status != 9:
                problems.append(f"install B ends {second.ended()}, not 9 (busy)")
            b_calls = stracelog.parse(b_log).calls
            read = [c.short() for c in b_calls
                    if (c.name in ("read", "pread64", "readv") and
                        f"<{stage.archive}>" in c.text) or '"manifest"' in c.text]
            if args[0] == "install" and read:
                problems.append(f"install B read before it was refused: {read[0]}")
            # With no records yet, only the lock can tell B that A is there.
            if where == "lock" and not any(c.name == "flock" and "EAGAIN" in c.text
                                           for c in b_calls):
                problems.append(f"{args[0]} was not refused by the lock")
            after = releases.snapshot(stage.root)
            if after != before:
                problems.append(f"{args[0]} while install A holds the lock changed the root")

    first, stopped = run_stopped(cmd, stage.log, while_stopped)
    if not stopped:
        return [f"install A did not stop at {call.short()}: {first.ended()}"], commands
    if first.status != 0:
        problems.append(f"install A ends {first.ended()}: {first.err.strip()}")
    problems += [f"after install A: {p}" for p in stage.judge({"new": {"uncommitted"}})[1]]
    return problems, commands


def race_after(stage, calls, a_commits):
    """Install B (of the old release) stopped just before its lock while
    install A (of the new one) installs, and commits when a_commits: with A
    uncommitted, B is refused as busy under the lock and A's release stays;
    with A committed, B plans on A's tree (it leaves the old release), and
    rolling B back gives A's tree exactly."""
    problems, commands = [], [f"cp -a {stage.pristine} {stage.root}"]
    lock = next(c for c in calls if c.name == "flock")
    before_lock = calls[lock.position - 1]
    stage.fresh()
    cmd = stopped_at(stage, stage.t42("install", str(stage.work / "old.tar")), before_lock)
    commands.append(shlex.join(cmd))
    steps = [("install", str(stage.archive))] + ([("commit",)] if a_commits else [])

    def while_stopped():
        for args in steps:
            commands.append(f"while it is stopped: {shlex.join(stage.t42(*args))}")
            if (done := run(stage.t42(*args))).status != 0:
                problems.append(f"{args[0]} of A ends {done.ended()}: {done.err.strip()}")

    second, stopped = run_stopped(cmd, stage.log, while_stopped)
    if not stopped:
        return [f"install B did not stop at {before_lock.short()}: {second.ended()}"], commands
    if not a_commits:
        if second.status != 9 or not busy_words(second):
            problems.append(f"install B ends {second.ended()}, not 9 (busy): "
                            f"{second.err.strip()}")
        problems += [f"A's release: {p}" for p in stage.judge({"new": {"uncommitted"}})[1]]
        return problems, commands
    if second.status != 0:
        problems.append(f"install B ends {second.ended()}: {second.err.strip()}")
    problems += [f"after install B: {p}" for p in stage.judge({"old": {"uncommitted"}})[1]]
    problems += stage.roll_back(commands, "of B", {"new": {"idle"}})
    return problems, commands


RACES = {
    "busy": ("install A stopped after its lock: install B refused as busy",
             lambda stage, calls: race_busy(stage, calls, "lock")),
    "busy-switch": ("install A stopped in its switch: install, recover, rollback and commit "
                    "refused as busy", lambda stage, calls: race_busy(stage, calls, "switch")),
    "before-lock": ("install B stopped before its lock while A installs: B refused as busy "
                    "under the lock", lambda stage, calls: race_after(stage, calls, False)),
    "after-commit": ("install B stopped before its lock while A installs and commits: B "
                     "plans on A's tree, and its rollback gives it back",
                     lambda stage, calls: race_after(stage, calls, True)),
}


def run_races(stage, report, case_id=None):
    """The races of two installs (or the one case_id names); returns
    [(case id, problems, commands)]."""
    started = time.monotonic()
    _, calls = stage.discover("install", stage.fresh)
    results = []
    for name, (title, race) in RACES.items():
        case_id_here = f"install-lock:{name}"
        if case_id and case_id != case_id_here:
            continue
        problems, commands = race(stage, calls)
        results.append((case_id_here, title, problems, commands))
        if case_id:
            continue
        if problems:
            report.violation(case_id_here, title, Result("mixed", problems, commands))
        else:
            report.passed += 1
    if not case_id:
        bad = sum(1 for r in results if r[2])
        summary = (f"install-lock: {len(results)} races of two installs for the root's lock "
                   f"({', '.join(RACES)}): {len(results) - bad} as promised; {bad} violations "
                   f"({time.monotonic() - started:.0f}s)")
        say(summary)
        report.lines.append(summary)
    return results
