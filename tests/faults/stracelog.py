"""Reads the log that strace writes with -o, as printed by Debian's strace 6.1.

Handles the forms that -f, -y and -k produce: a pid before each line (with
-f), calls split into "<unfinished ...>" and "<... NAME resumed>" halves when
processes interleave, signal and exit lines, and the " > " stack frames that
-k prints after the line that completes a call.
"""
import dataclasses
import re

_PID = re.compile(r"^(\d+) +(.*)$")
_CALL = re.compile(r"^([a-z_][a-z0-9_]*)\(")
_RESUMED = re.compile(r"^<\.\.\. ([a-z_][a-z0-9_]*) resumed>")
_EXITED = re.compile(r"^\+\+\+ exited with (\d+) \+\+\+$")
_KILLED = re.compile(r"^\+\+\+ killed by (SIG[A-Z0-9]+)")


@dataclasses.dataclass
class Call:
    pid: int
    name: str
    index: int  # 1 for the process's first call of this name: the N of when=N
    position: int  # place among all calls of this process, from 0
    text: str  # the call as printed, both halves joined
    frames: list = dataclasses.field(default_factory=list)  # -k stack, innermost first

    @property
    def injected(self):
        return self.text.endswith("(INJECTED)")

    def by_loader(self):
        """True when every frame of the stack lies in the dynamic loader: the call
        was made before the program's own code ran (or while the loader mapped a
        library for it, which the program's frames would show)."""
        files = [f.split("(", 1)[0].split(" ", 1)[0] for f in self.frames]
        files = [f for f in files if f.startswith("/")]
        return bool(files) and all("/ld-linux" in f for f in files)

    def short(self, width=110):
        text = " ".join(self.text.split())
        return text if len(text) <= width else text[: width - 3] + "..."


@dataclasses.dataclass
class Log:
    calls: list  # in the order they started
    exits: dict  # pid -> ("exit", status) or ("signal", name)
    first_pid: int

    def of(self, pid):
        return [c for c in self.calls if c.pid == pid]

    def pids(self):
        return list(dict.fromkeys(c.pid for c in self.calls))


def parse(path):
    calls, exits = [], {}
    counts = {}  # (pid, name) -> calls so far
    positions = {}  # pid -> calls so far
    pending = {}  # pid -> the call waiting for its "resumed" half
    last = None  # the call that stack frames attach to
    first_pid = None
    with open(path, errors="replace") as log:
        for raw in log:
            line = raw.rstrip("\n")
            if line.startswith(" > "):
                if last is not None:
                    last.frames.append(line[3:])
                continue
            match = _PID.match(line)
            pid, rest = (int(match.group(1)), match.group(2)) if match else (0, line)
            if first_pid is None:
                first_pid = pid
            last = None
            resumed = _RESUMED.match(rest)
            if resumed:
                call = pending.pop(pid, None)
                if call is not None:
                    call.text += rest[len(resumed.group(0)) :]
                    last = call
                continue
            if rest.startswith("+++"):
                if m := _EXITED.match(rest):
                    exits[pid] = ("exit", int(m.group(1)))
                elif m := _KILLED.match(rest):
                    exits[pid] = ("signal", m.group(1))
                continue
            if rest.startswith("---"):
                continue
            call_match = _CALL.match(rest)
            if not call_match:
                continue
            name = call_match.group(1)
            counts[(pid, name)] = counts.get((pid, name), 0) + 1
            position = positions.get(pid, 0)
            positions[pid] = position + 1
            call = Call(pid, name, counts[(pid, name)], position, rest)
            calls.append(call)
            if rest.endswith("<unfinished ...>"):
                call.text = rest[: -len("<unfinished ...>")].rstrip()
                pending[pid] = call
            else:
                last = call
    return Log(calls, exits, first_pid if first_pid is not None else 0)
