"""What the fault-injection scripts of this folder share: messages, the
sampling of frequent calls, and strace's injection rules."""
import os
import re
import subprocess
import sys
import time

START = time.monotonic()


def say(text):
    print(f"faults: [{time.monotonic() - START:4.0f}s] {text}", flush=True)


def die(text):
    print(f"faults: {text}", file=sys.stderr, flush=True)
    sys.exit(2)


def within(path, folder):
    path, folder = str(path), str(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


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


def in_private_namespace():
    """Whether this process has a mount namespace of its own (its parent's
    differs), so that a mount here never reaches the machine's."""
    return os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt")


def mount_tmpfs(folder, size):
    if not in_private_namespace():
        die("not in a private mount namespace: run tests/faults/run.sh")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=1777", "t42-faults",
                    str(folder)], check=True)
