"""The two releases that the install fault stage switches between, the tar
archives made from them, and snapshots of a tree to compare against them.

A snapshot records, for every path under a root, what `tar -x` sets and an
install must get right: type, mode, owner, content, link target, hard-link
group (by inode within the tree) and the modification time of files and
symbolic links. Folders' modification times are left out: every rename in a
folder changes them. The install's state folder is kept apart.
"""
import dataclasses
import hashlib
import io
import os
import random
import stat
import tarfile

STATE = ".t42-update"
MIB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Entry:
    path: str
    kind: str  # dir, file, symlink, hardlink
    mode: int = 0o644
    uid: int = 0
    gid: int = 0
    mtime: int = 0
    data: bytes = b""
    target: str = ""  # what a symbolic link holds, or the path a hard link joins


def _stamp(entries, start):
    """Distinct modification times, one per entry in archive order."""
    return [dataclasses.replace(e, mtime=start + 97 * i) for i, e in enumerate(entries)]


def _dir(path, mode=0o755, uid=0, gid=0):
    return Entry(path, "dir", mode, uid, gid)


def _file(path, data, mode=0o644, uid=0, gid=0):
    return Entry(path, "file", mode, uid, gid, data=data)


def releases(big_size=5 * MIB):
    """(old, new): the entries of two releases, in archive order.

    Besides changes of content, mode, owner, type, link target and hard-link
    group (and a large file), the new release drops a file (etc/legacy.conf)
    and a whole folder tree (share/legacy), turns a folder of the old one
    into a symbolic link (lib/modules, all below it the old release's),
    re-times files and a link whose content stays (etc/timed.conf,
    share/doc/LICENSE, lib/libvane.so.0), and makes a folder, a nested folder
    and files in tmp/, a world-writable folder (mode 1777) of both."""
    rng = random.Random(17)
    big_old, big_new = rng.randbytes(big_size), rng.randbytes(big_size)
    tool = b"#!/bin/sh\necho tool\n"
    keep = b"keep = yes\n"
    timed = b"timeout = 30\n"
    licence = b"Permission is granted to use this software.\n" * 20
    lib1 = b"\x7fELF libvane 1\n" * 40
    module = b"\x7fELF vane.ko 1\n" * 30
    old = _stamp([
        _dir("bin"), _dir("etc"), _dir("lib"), _dir("share"), _dir("share/doc"),
        _dir("data", 0o750, 1000, 1000), _dir("firmware"), _dir("tmp", 0o1777),
        _file("bin/vaned", b"vaned 1.0\n" * 300, 0o755),
        _file("bin/tool", tool, 0o755),
        _file("bin/helper", b"#!/bin/sh\nexec vaned --helper\n", 0o755),
        _file("etc/vane.conf", b"speed = 1\n"),
        _file("etc/keep.conf", keep),
        _file("etc/timed.conf", timed),
        _file("etc/legacy.conf", b"only in the old release\n", 0o600),
        _file("lib/libvane.so.1", lib1),
        Entry("lib/libvane.so", "symlink", 0o777, target="libvane.so.1"),
        Entry("lib/libvane.so.0", "symlink", 0o777, target="libvane.so.1"),
        _dir("lib/modules"), _file("lib/modules/vane.ko", module), _dir("lib/modules/extra"),
        _file("lib/modules/extra/aux.ko", b"\x7fELF aux.ko\n" * 8),
        _file("share/doc/README", b"old readme\n", 0o644, 1000, 1000),
        Entry("share/doc/README.txt", "hardlink", target="share/doc/README"),
        _file("share/doc/LICENSE", licence),
        _dir("share/legacy"), _file("share/legacy/notes.txt", b"old notes\n"),
        _dir("share/legacy/icons"), _file("share/legacy/icons/a.png", b"\x89PNG a\n" * 9),
        _dir("share/legacy/icons/small", 0o700),
        _file("share/legacy/icons/small/b.png", b"\x89PNG b\n" * 5, 0o600, 1000, 1000),
        Entry("share/legacy/current", "symlink", 0o777, target="icons/a.png"),
        _file("data/state.db", b"state\n" * 100, 0o640, 1000, 1000),
        _file("firmware/blob.bin", big_old),
    ], 1_600_000_000)
    # Unchanged entries keep their old stamps, so that they are the same entry.
    same = {e.path: e for e in old}
    new = _stamp([
        _dir("bin"), _dir("etc"), _dir("lib"), _dir("share"), _dir("share/doc"),
        _dir("data", 0o750, 1000, 1000), _dir("firmware"), _dir("tmp", 0o1777), _dir("opt"),
        _dir("opt/vane"), _dir("opt/vane/plugins", 0o755, 1001, 1001),
        _file("bin/vaned", b"vaned 2.0\n" * 500, 0o755),
        _file("bin/tool", tool, 0o700),
        Entry("bin/helper", "symlink", 0o777, target="vaned"),
        _file("etc/vane.conf", b"speed = 2\nmode = fast\n"),
        _file("etc/timed.conf", timed),
        _file("lib/libvane.so.2", b"\x7fELF libvane 2\n" * 50),
        Entry("lib/libvane.so", "symlink", 0o777, 0, 0, target="libvane.so.2"),
        Entry("lib/libvane.so.0", "symlink", 0o777, target="libvane.so.1"),
        _dir("lib/modules-2"), _file("lib/modules-2/vane.ko", b"\x7fELF vane.ko 2\n" * 40),
        Entry("lib/modules", "symlink", 0o777, target="modules-2"),
        _file("share/doc/README", b"new readme, longer than the old one\n", 0o644, 1001, 1001),
        Entry("share/doc/README.txt", "hardlink", target="share/doc/README"),
        _file("share/doc/LICENSE", licence),
        _file("data/state.db", b"state\n" * 100, 0o640, 1001, 1000),
        _file("opt/vane/plugins/one.so", b"plugin\n" * 64, 0o644, 1001, 1001),
        Entry("opt/vane/plugins/first.so", "hardlink", target="opt/vane/plugins/one.so"),
        _dir("tmp/vane"), _dir("tmp/vane/cache"), _file("tmp/vane/cache/seed", b"seed\n"),
        _file("tmp/vane.id", b"vane 2\n"),
        _file("firmware/blob.bin", big_new),
    ], 1_700_000_000)
    keep_entries = ["etc/keep.conf", "lib/libvane.so.1"]
    new[11:11] = [same[p] for p in keep_entries]
    # bin/tool changes its mode and nothing else.
    new = [dataclasses.replace(e, mtime=same[e.path].mtime) if e.path == "bin/tool" else e
           for e in new]
    return old, new


# What the new release adds in tmp/, where a user without privileges may
# plant things: a folder, a nested folder below it and a file.
TMP_FOLDER, TMP_NESTED, TMP_FILE = "tmp/vane", "tmp/vane/cache", "tmp/vane.id"


def write_tar(entries, path):
    """A tar archive as `tar -c` as root writes it: numeric owners, no names."""
    by_path = {e.path: e for e in entries}
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e.path)
            info.mode, info.uid, info.gid, info.mtime = e.mode, e.uid, e.gid, e.mtime
            info.uname = info.gname = ""
            data = None
            if e.kind == "dir":
                info.type = tarfile.DIRTYPE
            elif e.kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, e.target
            elif e.kind == "hardlink":
                first = by_path[e.target]
                info.type, info.linkname = tarfile.LNKTYPE, e.target
                info.mode, info.uid, info.gid, info.mtime = (first.mode, first.uid, first.gid,
                                                             first.mtime)
            else:
                info.size, data = len(e.data), io.BytesIO(e.data)
            tar.addfile(info, data)


# ---- Snapshots --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Node:
    kind: str  # dir, file, symlink or other
    mode: int
    uid: int
    gid: int
    digest: str = None
    target: str = None
    links: tuple = ()  # the other paths of its hard-link group within the tree
    mtime: int = None  # nanoseconds; None for folders

    def differences(self, other):
        if other is None:
            return ["absent"]
        names = [f.name for f in dataclasses.fields(self)]
        return [n for n in names if getattr(self, n) != getattr(other, n)]


@dataclasses.dataclass
class Snapshot:
    tree: dict  # path relative to the root ("." for the root) -> Node
    state: list  # what the state folder holds, relative to it


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha1").hexdigest()


def _group(tree, inodes):
    groups = {}
    for path, ino in inodes.items():
        groups.setdefault(ino, []).append(path)
    for paths in groups.values():
        if len(paths) > 1:
            for p in paths:
                tree[p] = dataclasses.replace(tree[p], links=tuple(sorted(set(paths) - {p})))


def snapshot(root):
    tree, state, inodes = {}, [], {}
    st = os.lstat(root)
    tree["."] = Node("dir", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)

    def walk(rel):
        for entry in os.scandir(os.path.join(root, rel)):
            path = f"{rel}/{entry.name}" if rel else entry.name
            if path == STATE:
                state.extend(_listing(entry.path))
                continue
            st = entry.stat(follow_symlinks=False)
            mode, owner = stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid)
            if stat.S_ISDIR(st.st_mode):
                tree[path] = Node("dir", mode, *owner)
                walk(path)
            elif stat.S_ISREG(st.st_mode):
                tree[path] = Node("file", mode, *owner, digest=_digest(entry.path),
                                  mtime=st.st_mtime_ns)
                inodes[path] = st.st_ino
            elif stat.S_ISLNK(st.st_mode):
                tree[path] = Node("symlink", mode, *owner, target=os.readlink(entry.path),
                                  mtime=st.st_mtime_ns)
            else:
                tree[path] = Node("other", mode, *owner, mtime=st.st_mtime_ns)

    walk("")
    _group(tree, inodes)
    return Snapshot(tree, sorted(state))


def _listing(path):
    if not os.path.isdir(path) or os.path.islink(path):
        return ["(not a folder)"]
    found = []
    for folder, dirs, files in os.walk(path):
        rel = os.path.relpath(folder, path)
        found += [os.path.normpath(os.path.join(rel, n)) for n in dirs + files]
    return found


def model(root_node, *releases):
    """The tree that `tar -x` of each release in turn gives over an empty root
    whose own folder is root_node."""
    tree, inodes, nodes, counter = {".": root_node}, {}, {}, 0
    for entries in releases:
        for e in entries:
            if e.kind == "hardlink":
                inodes[e.path] = inodes[e.target]
                tree[e.path] = nodes[inodes[e.path]]
                continue
            inodes.pop(e.path, None)
            if e.kind == "dir":
                tree[e.path] = Node("dir", e.mode, e.uid, e.gid)
            elif e.kind == "symlink":
                tree[e.path] = Node("symlink", 0o777, e.uid, e.gid, target=e.target,
                                    mtime=e.mtime * 10**9)
            else:
                counter += 1
                inodes[e.path] = counter
                nodes[counter] = tree[e.path] = Node(
                    "file", e.mode, e.uid, e.gid, digest=hashlib.sha1(e.data).hexdigest(),
                    mtime=e.mtime * 10**9)
    _group(tree, inodes)
    return tree


def compare(tree, old, new, limit=6):
    """'old', 'new' or 'mixed', and for a mixed tree what it holds of each."""
    if tree == old:
        return "old", ""
    if tree == new:
        return "new", ""
    as_old, as_new, neither = [], [], []
    for path in sorted(set(old) | set(new) | set(tree)):
        here = tree.get(path)
        if old.get(path) == new.get(path):
            if here != old.get(path):
                neither.append((path, here))
        elif here == old.get(path):
            as_old.append(path)
        elif here == new.get(path):
            as_new.append(path)
        else:
            neither.append((path, here))
    details = []
    for path, here in neither[:limit]:
        if here is None:
            details.append(f"{path} absent")
            continue
        parts = [f"{name} {'/'.join(here.differences(ref[path]))}"
                 for name, ref in (("old:", old), ("new:", new)) if path in ref]
        details.append(f"{path} differs ({', '.join(parts) or 'in neither release'})")
    more = ", ..." if len(neither) > limit else ""
    text = (f"mixed: {len(as_old)} changed paths as in the old release "
            f"({', '.join(as_old[:3])}{', ...' if len(as_old) > 3 else ''}), "
            f"{len(as_new)} as in the new ({', '.join(as_new[:3])}"
            f"{', ...' if len(as_new) > 3 else ''}), {len(neither)} as in neither"
            + (f" ({'; '.join(details)}{more})" if neither else ""))
    return "mixed", text
