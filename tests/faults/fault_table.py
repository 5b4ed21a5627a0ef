"""The fault stage's table: what a failure of each system call looks like,
which calls are left alone, how many occurrences are tried, and the
scenarios and classes of faults that faults.py runs."""
import dataclasses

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

# ---- Scenarios and classes -------------------------------------------------------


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
