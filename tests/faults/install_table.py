"""The install fault stage's table: its classes, how many kill points are
sampled, and which calls change a file system."""
import re

# How many occurrences are killed (first, last and evenly spread) of a long
# run of one changing call on one file, of a call that only looks at a
# watched path, and of a call on none of them.
BULK_CAP, LOOK_CAP, OTHER_CAP = 8, 3, 3
QUICK_BULK_CAP, QUICK_LOOK_CAP, QUICK_OTHER_CAP = 3, 2, 2
# Interruption points of the install at which recover is killed in turn.
RECOVER_POINTS, QUICK_RECOVER_POINTS = 3, 2

NOT_KILLED = {"exit", "exit_group"}  # the process ends there anyway

CLASSES = {
    "install": "t42-update install killed, then recover",
    "install-recover": "recover killed after an interrupted install, then recover again",
    "install-rollback": "rollback of an uncommitted install killed, then recover",
    "install-commit": "commit of an uncommitted install killed, then recover",
    "install-control": "control: plain tar -x of the new release killed, no recovery",
    "install-ops": "rollback and commit without faults",
    "install-switch-fail": "a call of install's switch (after the commit point) fails, "
                           "then recover",
    "install-recover-fail": "a call of recover fails on an install cut in its switch, "
                            "then recover again",
    "install-rollback-fail": "a call of rollback fails, of an uncommitted and of an "
                             "interrupted install, then recover",
    "install-plant": "a user without privileges plants objects in tmp/ while the install "
                     "is stopped",
    "install-lock": "two installs race for the root's lock",
}

# The classes of injected failures: the operation whose calls fail.
FAIL_CLASSES = ("install-switch-fail", "install-recover-fail", "install-rollback-fail")

# The errors a storage gives when it is full, failing or over quota. The
# install treats them alike but for its words, so the calls that change the
# root or its state folder take them in turn, but for the switch's exchanges
# (EVERY_ERROR), which take each (not in a quick run); calls that only look
# get EIO, the one they can meet.
FAIL_ERRORS = ("ENOSPC", "EIO", "EDQUOT")
EVERY_ERROR = {"renameat2"}
LOOK_ERROR = "EIO"
# A failure that lasts (the storage gone bad: this call fails from its Nth
# occurrence on, the way back included) at so many of the renameat2 calls.
LASTING_CALL, LASTING_ERROR = "renameat2", "EIO"
LASTING_POINTS, QUICK_LASTING_POINTS = 3, 1

# Calls that move data through a descriptor: what they quote is data, not a name.
DATA_CALLS = {"read", "write", "pread64", "pwrite64", "readv", "writev", "preadv", "pwritev",
              "preadv2", "pwritev2"}

# Calls that change a file system (or make its changes durable).
CHANGING = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "rename", "renameat",
            "renameat2", "link", "linkat", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
            "symlink", "symlinkat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown",
            "fchown", "lchown", "fchownat", "utime", "utimes", "utimensat", "futimesat",
            "truncate", "ftruncate", "fallocate", "copy_file_range", "sendfile", "setxattr",
            "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "fsync",
            "fdatasync", "syncfs", "sync", "sync_file_range", "creat"}


def changes(call):
    if call.name in CHANGING:
        return True
    return call.name in ("open", "openat", "openat2") and bool(
        re.search(r"O_CREAT|O_TRUNC", call.text))


def folder_signature(call):
    """A call's name and the folders and files of its descriptors (as -y
    shows them), not the names it takes: a long run of one call in one
    folder, such as the removals of the staged objects, is one run."""
    return call.name, tuple(re.findall(r'\d<(/[^>]*)>', call.text))


def file_signature(call):
    """A call's name and the files it names (descriptors as -y shows them,
    and the quoted names of calls that take names, not data)."""
    files = re.findall(r'\d<(/[^>]*)>', call.text)
    if call.name not in DATA_CALLS:
        files += re.findall(r'"([^"]*)"', call.text)
    return call.name, tuple(files)
