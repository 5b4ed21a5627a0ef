"""The private mount namespace that run.sh starts the scripts in: the proof
that it is one, and the tmpfs mounts made there."""
import os
import subprocess

from common import die


def within(path, folder):
    path, folder = str(path), str(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def in_private_namespace():
    """Whether this process has a mount namespace of its own (its parent's
    differs), so that a mount here never reaches the machine's."""
    return os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt")


def mount_tmpfs(folder, size):
    if not in_private_namespace():
        die("not in a private mount namespace: run tests/faults/run.sh")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=1777", "t42-faults",
                    str(folder)], check=True)


def enter_fixed_folders(folders, keep_visible):
    """Puts a fresh tmpfs at each folder; a path of keep_visible that one of
    them would hide (a checkout under /tmp) is bound back in its place."""
    if not in_private_namespace():
        die("not in a private mount namespace: run tests/faults/run.sh")
    system = ["/usr", "/etc", "/bin", "/sbin", "/lib", "/lib64", "/proc", "/sys", "/dev", "/run"]
    for folder in folders:
        if folder == "/" or any(within(d, folder) for d in system):
            die(f"refusing to put a tmpfs at {folder}: the system needs what lies there")
        if not os.path.isdir(folder):
            die(f"{folder} does not exist: the fixed paths need their folders")
    held = {p: os.open(p, os.O_PATH) for p in keep_visible
            if any(within(p, f) for f in folders)}
    for folder in sorted(set(folders), key=len):
        mount_tmpfs(folder, "64m")
    for path, fd in held.items():
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "--no-canonicalize", "--bind", f"/proc/{os.getpid()}/fd/{fd}",
                        path], check=True)
        os.close(fd)
