#!/usr/bin/env python3
"""Fails the system calls of updater_t42vane and t42tool pack one at a time,
with strace's fault injection, and checks what each run leaves behind.

Run it through tests/faults/run.sh, which builds the programs and starts this
script in a private mount namespace. There the fixed paths of the unpacker
(the folders of its package, payload and firmware image, read from the build's
CMake cache) get fresh tmpfs mounts, as /tmp is on the unit, and the real
program of the build runs on them.

For each class of the table below the script first runs the program under
strace without a fault and reads from that log which calls each process makes,
and how often; then it runs the program once per chosen (call, occurrence,
fault) and judges the outcome. Nothing here names today's calls of the
programs: whatever they call is what gets failed.
"""
import dataclasses
import hashlib
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import common
import stracelog
from common import (ROOT, RUN_TIMEOUT, START, WORK, arguments, die, inject_option, ranges, run,
                    sample, say, signature)
from namespace import enter_fixed_folders, mount_tmpfs

# ---- What a failure of each system call looks like -----------------------------

# The errors each call is failed with, the first one in a quick run.
ERRORS = {
    "read": ["EIO"],
    "pread64": ["EIO"],
    "readv": ["EIO"],
    "write": ["ENOSPC", "EIO"],
    "pwrite64": ["ENOSPC", "EIO"],
    "writev": ["ENOSPC", "EIO"],
    "open": ["EMFILE"],
    "openat": ["EMFILE"],
    "close": ["EIO"],
    "fstat": ["ENOMEM"],
    "newfstatat": ["ENOMEM"],
    "statx": ["ENOMEM"],
    "lseek": ["EIO"],
    "unlink": ["EIO"],
    "unlinkat": ["EIO"],
    "fallocate": ["EOPNOTSUPP", "EIO"],
    "link": ["ENOSPC", "EIO"],
    "linkat": ["ENOSPC", "EIO"],
    "rename": ["ENOSPC", "EIO"],
    "renameat": ["ENOSPC", "EIO"],
    "renameat2": ["ENOSPC", "EIO"],
    "fsync": ["EIO"],
    "fdatasync": ["EIO"],
    "fchmod": ["EIO"],
    "fchmodat": ["EIO"],
    "ftruncate": ["EIO"],
    "pipe": ["EMFILE"],
    "pipe2": ["EMFILE"],
    "dup": ["EMFILE"],
    "dup2": ["EMFILE"],
    "dup3": ["EMFILE"],
    "fcntl": ["EINVAL"],
    "ioctl": ["EIO"],
    "fadvise64": ["EINVAL"],
    "clone": ["EAGAIN"],
    "clone3": ["EAGAIN"],
    "fork": ["EAGAIN"],
    "vfork": ["EAGAIN"],
    "execve": ["ENOMEM"],
    "wait4": ["ECHILD"],
    "waitid": ["ECHILD"],
    "mmap": ["ENOMEM"],
    "munmap": ["ENOMEM"],
    "mprotect": ["ENOMEM"],
    "mremap": ["ENOMEM"],
    "getrandom": ["EAGAIN"],
    "futex": ["EAGAIN"],
    "prlimit64": ["EINVAL"],
    "rt_sigaction": ["EINVAL"],
    "rt_sigprocmask": ["EINVAL"],
}
DEFAULT_ERRORS = ["EIO"]
# The kernel never fails brk with an errno (it returns the old break, and
# glibc's allocator crashes on an injected -1): a break of 0 is what glibc
# reads as a refusal.
RETVALS = {"brk": "retval=0"}
# Calls that cannot fail, or that end the process: nothing to inject.
NOT_INJECTED = {
    "exit": "ends the process",
    "exit_group": "ends the process",
    "rt_sigreturn": "returns from a signal handler",
    "getpid": "cannot fail",
    "getppid": "cannot fail",
    "gettid": "cannot fail",
    "getuid": "cannot fail",
    "geteuid": "cannot fail",
    "getgid": "cannot fail",
    "getegid": "cannot fail",
    "umask": "cannot fail",
    "set_tid_address": "cannot fail",
}


def not_injected(call):
    """Why a call is not failed, or None."""
    if call.name in NOT_INJECTED:
        return NOT_INJECTED[call.name]
    if call.name == "futex" and "FUTEX_WAKE" in call.text:
        # Only a bad address makes a wake fail, and glibc aborts on that by design.
        return "a wake cannot fail"
    return None

# A call made more often than this is tried at its first, last and a few
# evenly spread occurrences; every occurrence that touches the watched
# folders (the payload's and the package's, or pack's output folder) is tried
# all the same. The dynamic loader's calls are sampled more thinly.
CAP = 12
LOADER_CAP = 4
QUICK_CAP = 3

# A payload of more than one 1 MiB piece, not a whole number of AES blocks.
PAYLOAD_SIZE = 1024 * 1024 + 300001


@dataclasses.dataclass(frozen=True)
class Scenario:
    program: str  # "unpacker" or "pack"
    package: str = "good"  # the unpacker's input: good, cut or other
    # A fault injected in every run of the scenario, at the last call of that
    # name that touches the watched folders: (call, error).
    base: tuple = None


SCENARIOS = {
    "unpacker": Scenario("unpacker"),
    "unpacker-cut": Scenario("unpacker", package="cut"),
    "unpacker-other": Scenario("unpacker", package="other"),
    "unpacker-full": Scenario("unpacker", base=("write", "ENOSPC")),
    "pack": Scenario("pack"),
    "pack-full": Scenario("pack", base=("write", "ENOSPC")),
}


@dataclasses.dataclass(frozen=True)
class FaultClass:
    key: str
    title: str
    scenario: str
    # "program": the program's own process only (strace without -f, so the
    # children it starts run untraced); "children": -f with -P on each file
    # the children use (the firmware image, the programs they execute).
    scope: str = "program"
    fault: str = "errors"  # or "kill": SIGKILL on entry to the call
    # "all": every call; "after": the calls from where the scenario leaves
    # the plain run of its program; "touching": the calls on the watched
    # folders.
    calls: str = "all"


CLASSES = [
    FaultClass("unpacker", "unpacker, good package", "unpacker"),
    FaultClass("unpacker-cut", "unpacker, package cut short", "unpacker-cut", calls="after"),
    FaultClass("unpacker-other", "unpacker, package of another firmware", "unpacker-other",
               calls="after"),
    FaultClass("unpacker-full", "unpacker, last payload write ENOSPC", "unpacker-full",
               calls="after"),
    FaultClass("unpacker-child", "unpacker, its md5sum child", "unpacker", scope="children"),
    FaultClass("unpacker-kill", "unpacker killed", "unpacker", fault="kill", calls="touching"),
    FaultClass("pack", "t42tool pack", "pack"),
    FaultClass("pack-full", "t42tool pack, last output write ENOSPC", "pack-full", calls="after"),
    FaultClass("pack-kill", "t42tool pack killed", "pack", fault="kill", calls="touching"),
]

# ---- Small helpers ---------------------------------------------------------------

def cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    die(f"{name} is not in {build}/CMakeCache.txt")


def clear_folder(folder, keep):
    for name in os.listdir(folder):
        if name in keep:
            continue
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


# ---- Fixtures and the two programs -------------------------------------------------


class Fixtures:
    def __init__(self, folder, t42tool):
        folder.mkdir(parents=True, exist_ok=True)
        rng = random.Random(42)
        self.folder = folder
        self.firmware = rng.randbytes(4096)
        self.payload = rng.randbytes(PAYLOAD_SIZE)
        self.firmware_file = folder / "firmware.img"
        self.payload_file = folder / "payload.tar"
        self.key_file = folder / "key.pem"
        self.firmware_file.write_bytes(self.firmware)
        self.payload_file.write_bytes(self.payload)
        passphrase = hashlib.md5(self.firmware).hexdigest()
        self.key_file.unlink(missing_ok=True)
        subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass", "pass:" + passphrase,
                        "-out", str(self.key_file)], check=True)
        self.packages = {}
        for name, key_options in (
                ("good", ["--firmware", str(self.firmware_file), "--key", str(self.key_file)]),
                ("other", ["--passphrase", "f" * 32])):
            out = folder / f"{name}.dat"
            subprocess.run([str(t42tool), "pack", "--payload", str(self.payload_file), "--out",
                            str(out)] + key_options, check=True, stdout=subprocess.DEVNULL)
            self.packages[name] = out.read_bytes()
        self.packages["cut"] = self.packages["good"][:-1]
        for name, data in self.packages.items():
            (folder / f"{name}.dat").write_bytes(data)


@dataclasses.dataclass
class Outcome(common.Outcome):
    log: stracelog.Log = None  # the calls strace saw


class Program:
    """One program under test: how to run it, what it may leave behind."""

    folders = []  # watched: nothing but the expected files may stay there
    baseline = {}  # folder -> what it held before the first run

    def start(self):
        self.baseline = {f: set(os.listdir(f)) for f in self.folders}

    def command(self):
        raise NotImplementedError

    def prepare(self, scenario):
        raise NotImplementedError

    def judge(self, case, outcome):
        raise NotImplementedError

    def allowed(self, folder):
        return set()

    def leftovers(self):
        found = []
        for folder in self.folders:
            extra = set(os.listdir(folder)) - self.baseline[folder] - self.allowed(folder)
            found += [os.path.join(folder, n) for n in sorted(extra)]
        return found

    def setting(self):
        """Where the program runs, for the report."""
        return ""

    def input(self, scenario):
        """The scenario's input, for the report of a case."""
        return ""

    def check_clean(self, outcome):
        """What is wrong after a run of the plain scenario without a fault."""
        raise NotImplementedError

    def child_paths(self, log):
        return {}


def judge_end(case, outcome):
    """No crash, no hang, the expected exit status."""
    if outcome.timed_out:
        return [f"no end within {RUN_TIMEOUT}s"]
    if outcome.signal and not (case.fault == "KILL" and outcome.signal == "SIGKILL"):
        return [f"killed by {outcome.signal}"]
    return []


class Unpacker(Program):
    def __init__(self, build, fixtures):
        self.program = build / "updater" / "updater_t42vane"
        self.package = cache_value(build, "UPDATER_PACKAGE_PATH")
        self.payload = cache_value(build, "UPDATER_PAYLOAD_PATH")
        self.firmware = cache_value(build, "UPDATER_PASSPHRASE_SOURCE")
        self.folders = sorted({os.path.dirname(self.package), os.path.dirname(self.payload)})
        self.fixtures = fixtures

    def mounts(self):
        return self.folders + [os.path.dirname(self.firmware)]

    def command(self):
        return [str(self.program)]

    def prepare(self, scenario):
        for folder in self.folders:
            clear_folder(folder, self.baseline[folder])
        Path(self.package).write_bytes(self.fixtures.packages[scenario.package])
        Path(self.firmware).write_bytes(self.fixtures.firmware)

    def allowed(self, folder):
        return {os.path.basename(p) for p in (self.package, self.payload, self.firmware)
                if os.path.dirname(p) == folder}

    def setting(self):
        return (f"tmpfs at {', '.join(sorted(set(self.mounts())))}, firmware image "
                f"{self.fixtures.firmware_file} at {self.firmware}")

    def input(self, scenario):
        return (f"package {self.fixtures.folder / (scenario.package + '.dat')} "
                f"at {self.package}")

    def check_clean(self, outcome):
        found = []
        if not os.path.isfile(self.payload) or \
                Path(self.payload).read_bytes() != self.fixtures.payload:
            found.append("no complete payload")
        if os.path.lexists(self.package):
            found.append("the package is still there")
        return found

    def child_paths(self, log):
        """The firmware image and every program a child executes."""
        paths = {"firmware": self.firmware}
        for call in log.calls:
            if call.pid != log.first_pid and call.name == "execve" and call.text.endswith("= 0"):
                path = call.text.split('"', 2)[1]
                paths.setdefault(os.path.basename(path), path)
        return paths

    def judge(self, case, outcome):
        found = judge_end(case, outcome)
        if not found and outcome.status != 0 and case.fault != "KILL":
            found.append(f"exit status {outcome.status}")
        if os.path.lexists(self.payload):
            if os.path.islink(self.payload) or not os.path.isfile(self.payload):
                found.append("the payload path holds something other than a file")
            else:
                data = Path(self.payload).read_bytes()
                expected = self.fixtures.payload
                if data and data != expected:
                    if expected.startswith(data):
                        found.append(f"partial payload: {len(data)} of {len(expected)} bytes")
                    else:
                        found.append(f"payload differs from the original ({len(data)} bytes)")
        found += self.judge_hidden(case)
        hit_unlink = (case.fault == "KILL" or any(
            c.injected and c.name in ("unlink", "unlinkat") and f'"{self.package}"' in c.text
            for c in outcome.log.calls))
        if os.path.lexists(self.package) and not hit_unlink:
            found.append("the package is still there")
        found += [f"left behind: {p}" for p in self.leftovers()
                  if not self.hidden_payload(p)]
        return found

    def hidden_payload(self, path):
        """Whether path has the form of the payload's hidden name beside it."""
        name = os.path.basename(self.payload)
        return (os.path.dirname(path) == os.path.dirname(self.payload) and
                re.fullmatch(r"\." + re.escape(name) + r"\.[A-Za-z0-9]{12}",
                             os.path.basename(path)) is not None)

    def judge_hidden(self, case):
        """A hidden name of the payload may stay only after a kill at a rename:
        the file named aside and not yet renamed over the path, holding the
        complete payload (or nothing, for the empty file)."""
        hidden = [p for p in self.leftovers() if self.hidden_payload(p)]
        if not hidden:
            return []
        if case.fault != "KILL" or not case.syscall.startswith("rename"):
            return [f"left behind: {p}" for p in hidden]
        found = [f"left behind: {p} (a second hidden name)" for p in hidden[1:]]
        data = Path(hidden[0]).read_bytes()
        if data and data != self.fixtures.payload:
            found.append(f"left behind: {hidden[0]} ({len(data)} bytes, neither empty "
                         "nor the payload)")
        return found


class Pack(Program):
    def __init__(self, build, fixtures, folder):
        self.t42tool = build / "tools" / "t42tool" / "t42tool"
        self.fixtures = fixtures
        self.out_folder = str(folder)
        self.out = os.path.join(self.out_folder, "updater_vane.dat")
        self.folders = [self.out_folder]

    def start(self):
        os.makedirs(self.out_folder, exist_ok=True)
        super().start()

    def command(self):
        f = self.fixtures
        return [str(self.t42tool), "pack", "--payload", str(f.payload_file), "--out", self.out,
                "--firmware", str(f.firmware_file), "--key", str(f.key_file)]

    def prepare(self, scenario):
        clear_folder(self.out_folder, self.baseline[self.out_folder])

    def allowed(self, folder):
        return {os.path.basename(self.out)}

    def setting(self):
        return f"the output folder {self.out_folder} on tmpfs"

    def input(self, scenario):
        return "no output at first"

    def inspect(self):
        result = subprocess.run([str(self.t42tool), "inspect", self.out, "--firmware",
                                 str(self.fixtures.firmware_file)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            return f"t42tool inspect refuses it: {result.stderr.strip()}"
        match = re.search(r"payload +\d+ bytes encrypted, (\d+) bytes plain", result.stdout)
        if not match or int(match.group(1)) != len(self.fixtures.payload):
            return "t42tool inspect finds another payload size"
        return None

    def check_clean(self, outcome):
        if outcome.status != 0:
            return [f"exit status {outcome.status}"]
        problem = self.inspect() if os.path.lexists(self.out) else "no output"
        return [problem] if problem else []

    def judge(self, case, outcome):
        found = judge_end(case, outcome)
        if os.path.lexists(self.out):
            if problem := self.inspect():
                found.append(f"the output is not a complete package: {problem}")
        elif outcome.status == 0 and case.fault != "KILL":
            found.append("exit status 0, but no package at the output")
        found += [f"left behind: {p}" for p in self.leftovers()]
        return found


# ---- Cases -----------------------------------------------------------------------------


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


# ---- The stage -------------------------------------------------------------------------


VERDICTS = ("ok", "loader", "unreached", "violation")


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
