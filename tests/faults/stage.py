"""The fault stage proper: the cases of each class, found in a run without a
fault, and one run of the program under strace per case, judged."""
import dataclasses
import os
import re
import shlex
import shutil
import time
from pathlib import Path

import stracelog
from common import ROOT, WORK, die, inject_option, ranges, run, sample, say, signature
from fault_table import (CAP, DEFAULT_ERRORS, ERRORS, LOADER_CAP, QUICK_CAP, RETVALS, SCENARIOS,
                         FaultClass, not_injected)
from namespace import enter_fixed_folders, mount_tmpfs
from programs import PAYLOAD_SIZE, Fixtures, Outcome, Pack, Unpacker
from report import VERDICTS


@dataclasses.dataclass
class Case:
    cls: FaultClass
    syscall: str
    fault: str  # an errno name, "retval=N" or "KILL"
    when: int
    path: str = None  # -P filter (with -f), or None for the program's process only
    path_label: str = None
    loader: bool = False  # the clean run made this call from the dynamic loader
    call: str = ""  # the call as strace printed it: clean, then as injected

    @property
    def id(self):
        where = f"{self.path_label}:" if self.path_label else ""
        return f"{self.cls.key}:{where}{self.syscall}:{self.fault}:{self.when}"


class Stage:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.work = WORK
        self.cap = QUICK_CAP if args.quick else CAP
        self.loader_cap = 0 if args.quick else LOADER_CAP
        self.logs = {}
        self.bases = {}

    def setup(self):
        for program in ("updater/updater_t42vane", "tools/t42tool/t42tool"):
            if not (self.build / program).is_file():
                die(f"{self.build / program} is missing: build it first (tests/faults/run.sh does)")
        self.work.mkdir(parents=True, exist_ok=True)
        self.run_dir = self.work / "run"
        self.violation_dir = self.work / "violations"
        shutil.rmtree(self.violation_dir, ignore_errors=True)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        self.run_dir.mkdir()
        self.violation_dir.mkdir()
        fixtures = Fixtures(self.work / "fixtures", self.build / "tools/t42tool/t42tool")
        self.unpacker = Unpacker(self.build, fixtures)
        enter_fixed_folders(self.unpacker.mounts(), [str(ROOT), str(self.build)])
        pack_folder = self.work / "pack"
        pack_folder.mkdir(exist_ok=True)
        mount_tmpfs(pack_folder, "64m")
        self.pack = Pack(self.build, fixtures, pack_folder / "out")
        self.programs = {"unpacker": self.unpacker, "pack": self.pack}
        for program in self.programs.values():
            program.start()
        say(f"payload {PAYLOAD_SIZE} bytes, package {len(fixtures.packages['good'])} bytes; "
            f"key {fixtures.key_file}")
        for name, program in self.programs.items():
            say(f"{name}: {program.setting()}")

    # -- Runs ---------------------------------------------------------------------

    def execute(self, program, scenario, strace_options, log_path):
        program.prepare(scenario)
        cmd = ["strace", "-o", str(log_path)] + strace_options + program.command()
        out_path, err_path = self.run_dir / "stdout", self.run_dir / "stderr"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            outcome = run(cmd, Outcome(), out, err)
        outcome.out = out_path.read_text(errors="replace")
        outcome.err = err_path.read_text(errors="replace")
        outcome.log = stracelog.parse(log_path)
        if not outcome.log.calls and "strace: " in outcome.err:
            die(f"strace failed: {shlex.join(cmd)}\n{outcome.err}")
        return cmd, outcome

    def discovery(self, scenario_key, path=None):
        """The log of a run of the scenario without a further fault: every call
        (with -k stacks), or with path, the calls on that path in every process."""
        key = (scenario_key, path)
        if key not in self.logs:
            scenario = SCENARIOS[scenario_key]
            program = self.programs[scenario.program]
            options = ["-f", "-qq", "-y"] + (["-P", path] if path else ["-k"])
            if scenario.base:
                options += ["-e", inject_option(*self.base(scenario_key))]
            name = os.path.basename(path) if path else "all"
            log_path = self.run_dir / f"discovery-{scenario_key}-{name}.log"
            cmd, outcome = self.execute(program, scenario, options, log_path)
            if scenario_key == scenario.program and not path:
                if problems := program.check_clean(outcome):
                    die(f"the run without a fault fails ({'; '.join(problems)}): "
                        f"{shlex.join(cmd)}\n{outcome.out}{outcome.err}")
            self.logs[key] = outcome.log
        return self.logs[key]

    def base(self, scenario_key):
        """(call, error, occurrence) of a scenario's own fault: the last call
        of that name on the watched folders in the plain run."""
        if scenario_key not in self.bases:
            scenario = SCENARIOS[scenario_key]
            syscall, fault = scenario.base
            log = self.discovery(scenario.program)
            calls = [c for c in log.of(log.first_pid)
                     if c.name == syscall and self.touches(scenario.program, c)]
            if not calls:
                die(f"{scenario_key}: the plain run makes no {syscall} on the watched folders")
            self.bases[scenario_key] = (syscall, fault, calls[-1].index)
        return self.bases[scenario_key]

    def touches(self, program_name, call):
        """Whether the call names a watched folder or a file right in it (by
        path, or through a descriptor, as -y shows it)."""
        return any(re.search(r'[<"]' + re.escape(f) + r'(/[^/">]*)?[">]', call.text)
                   for f in self.programs[program_name].folders)

    def start_position(self, cls):
        """Where the scenario's run leaves the plain run of its program."""
        scenario = SCENARIOS[cls.scenario]
        log = self.discovery(cls.scenario)
        calls = log.of(log.first_pid)
        if cls.calls != "after":
            return 0
        if scenario.base:
            hit = [c for c in calls if c.injected]
            if not hit:
                die(f"{cls.scenario}: the scenario's own fault was not injected")
            return hit[0].position + 1
        # Calls that are never failed do not count: some vary from run to run
        # (OpenSSL's getpid checks).
        plain = self.discovery(scenario.program)
        plain_calls = [c for c in plain.of(plain.first_pid) if not not_injected(c)]
        calls = [c for c in calls if not not_injected(c)]
        for a, b in zip(plain_calls, calls):
            if signature(a) != signature(b):
                return b.position
        return calls[len(plain_calls)].position if len(calls) > len(plain_calls) else len(log.calls)

    def faults_for(self, cls, syscall):
        if cls.fault == "kill":
            return ["KILL"]
        faults = [RETVALS[syscall]] if syscall in RETVALS else ERRORS.get(syscall, DEFAULT_ERRORS)
        return faults[:1] if self.args.quick else faults

    def cases(self, cls):
        """The cases of a class, and the calls it leaves out with the reason."""
        scenario = SCENARIOS[cls.scenario]
        cases, skipped = [], []
        if cls.scope == "children":
            plain = self.discovery(cls.scenario)
            for label, path in self.programs[scenario.program].child_paths(plain).items():
                log = self.discovery(cls.scenario, path)
                by_name = {}
                for call in log.calls:
                    by_name.setdefault(call.name, {}).setdefault(call.index, call)
                for name, calls in by_name.items():
                    reasons = {i: not_injected(c) for i, c in calls.items()}
                    for reason in sorted({r for r in reasons.values() if r}):
                        skipped.append((label, name, reason,
                                        list(reasons.values()).count(reason)))
                    calls = {i: c for i, c in calls.items() if not reasons[i]}
                    for fault in self.faults_for(cls, name):
                        for index in sample(sorted(calls), self.cap):
                            cases.append(Case(cls, name, fault, index, path, label,
                                              call=calls[index].short()))
            return cases, skipped
        log = self.discovery(cls.scenario)
        start = self.start_position(cls)
        base = self.base(cls.scenario) if scenario.base else None
        by_name = {}
        for call in log.of(log.first_pid):
            by_name.setdefault(call.name, []).append(call)
        for name, calls in by_name.items():
            calls = [c for c in calls if c.position >= start]
            if name == "execve":
                calls = [c for c in calls if c.index > 1]  # the first starts the program
            if cls.calls == "touching":
                calls = [c for c in calls if self.touches(scenario.program, c)]
            reasons = [not_injected(c) for c in calls]
            for reason in sorted({r for r in reasons if r}):
                skipped.append((None, name, reason, reasons.count(reason)))
            calls = [c for c, r in zip(calls, reasons) if not r]
            if not calls:
                continue
            if base and name == base[0]:
                skipped.append((None, name, "the scenario's own fault (one rule per call)",
                                len(calls)))
                continue
            loader = [c.index for c in calls if c.by_loader()]
            own = [c for c in calls if not c.by_loader()]
            touching = {c.index for c in own if self.touches(scenario.program, c)}
            chosen_own = set(sample([c.index for c in own], self.cap)) | touching
            chosen_loader = set(sample(loader, self.loader_cap))
            if len(chosen_own) < len(own):
                skipped.append((None, name, "beyond the sample", len(own) - len(chosen_own)))
            if len(chosen_loader) < len(loader):
                skipped.append((None, name, "the loader's, beyond its sample",
                                len(loader) - len(chosen_loader)))
            chosen = sorted(chosen_own | chosen_loader)
            by_index = {c.index: c for c in calls}
            for fault in self.faults_for(cls, name):
                for index in chosen:
                    call = by_index[index]
                    cases.append(Case(cls, name, fault, index, loader=call.by_loader(),
                                      call=call.short()))
        return cases, skipped

    def strace_options(self, case):
        scenario = SCENARIOS[case.cls.scenario]
        traced = [case.syscall]
        options = ["-q", "-y"]
        if case.path:
            options += ["-f", "-P", case.path]
        rules = []
        if scenario.base:
            base = self.base(case.cls.scenario)
            traced.append(base[0])
            rules.append(inject_option(*base))
        rules.append(inject_option(case.syscall, case.fault, case.when))
        options += ["-e", "trace=" + ",".join(dict.fromkeys(traced))]
        for rule in rules:
            options += ["-e", rule]
        return options

    def run_case(self, case):
        """Runs one case; returns (verdict, violations, command), verdict one of
        ok, loader, unreached, violation."""
        scenario = SCENARIOS[case.cls.scenario]
        program = self.programs[scenario.program]
        log_path = self.run_dir / "strace.log"
        cmd, outcome = self.execute(program, scenario, self.strace_options(case), log_path)
        if case.fault == "KILL":
            reached = outcome.signal == "SIGKILL"
        else:
            reached = any(c.injected and c.name == case.syscall for c in outcome.log.calls)
        hit = [c for c in outcome.log.calls if c.name == case.syscall and
               (c.injected or (case.fault == "KILL" and c.text.endswith("= ?")))]
        if hit:
            case.call = hit[-1].short()
        found = program.judge(case, outcome)
        if not reached and not outcome.timed_out:
            verdict = "unreached"
        elif case.loader:
            verdict = "loader"
        else:
            verdict = "violation" if found else "ok"
        if found and verdict == "violation":
            keep = self.violation_dir / case.id.replace(":", "_").replace("/", "_")
            keep.mkdir()
            shutil.copy(log_path, keep / "strace.log")
            (keep / "stdout").write_text(outcome.out)
            (keep / "stderr").write_text(outcome.err)
        return verdict, found, cmd, outcome

    def describe_input(self, case):
        scenario = SCENARIOS[case.cls.scenario]
        return self.programs[scenario.program].input(scenario)


def run_stage(stage, classes):
    rows, violations, stats, loader_outcomes = [], [], {}, {}
    for cls in classes:
        started = time.monotonic()
        cases, skipped = stage.cases(cls)
        groups = {}
        for case in cases:
            groups.setdefault((case.path_label, case.syscall, case.fault), []).append(case)
        counts = dict.fromkeys(VERDICTS, 0)
        for (label, syscall, fault), group in groups.items():
            row = {"class": cls.key, "scope": label or "process", "syscall": syscall,
                   "fault": fault, "when": ranges([c.when for c in group]), "runs": len(group)}
            row.update(dict.fromkeys(VERDICTS, 0))
            for case in group:
                verdict, found, cmd, outcome = stage.run_case(case)
                row[verdict] += 1
                counts[verdict] += 1
                if verdict == "violation":
                    violations.append((case, found, cmd))
                elif verdict == "loader":
                    end = (f"killed by {outcome.signal}" if outcome.signal
                           else f"exit {outcome.status}")
                    loader_outcomes[end] = loader_outcomes.get(end, 0) + 1
            rows.append(row)
        for label, name, reason, count in skipped:
            row = {"class": cls.key, "scope": label or "process", "syscall": name, "fault": "-",
                   "when": f"{count} not tried: {reason}", "runs": 0}
            row.update(dict.fromkeys(VERDICTS, 0))
            rows.append(row)
        stats[cls.key] = (len(cases), counts, time.monotonic() - started)
        say(f"{cls.key}: {cls.title}: {len(cases)} runs, {counts['ok']} ok, "
            f"{counts['loader']} in the loader, {counts['unreached']} unreached, "
            f"{counts['violation']} violations ({stats[cls.key][2]:.0f}s)")
    return rows, violations, stats, loader_outcomes
