"""The two programs that the fault stage runs under strace, updater_t42vane
(the unpacker) and t42tool pack, with their fixtures: how each runs, and
what it may leave behind after a fault."""
import dataclasses
import hashlib
import os
import random
import re
import shutil
import subprocess
from pathlib import Path

import common
import stracelog
from common import RUN_TIMEOUT, die

# A payload of more than one 1 MiB piece, not a whole number of AES blocks.
PAYLOAD_SIZE = 1024 * 1024 + 300001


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
