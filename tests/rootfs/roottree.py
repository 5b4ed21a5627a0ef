#!/usr/bin/env python3
"""Snapshots of a root tree, their comparison, and the figures of a root's
tar archive, for tests/rootfs/.

  roottree.py snapshot ROOT OUT.json [--skip-content REL]...
      Records every path under ROOT ("." for ROOT itself): type, mode, owner,
      size, SHA-256 of a file's content, a link's target, a device's numbers,
      the modification time in nanoseconds (folders included), every extended
      attribute (value in hex) and, for a file with other names in the tree,
      those names (its hard-link group). The install's state folder
      .t42-update is left out; a folder REL given to --skip-content is
      recorded itself but not what it holds (a RAM mount's content).

  roottree.py compare EXPECTED.json ACTUAL.json [--no-folder-mtimes]
                      [--ignore REL]... [--overlay SNAP.json LIST] [--all]
      Prints "PATH: FIELD expected X, found Y", "PATH: missing" or
      "PATH: unexpected" per difference (the first 40, then how many in all;
      every one with --all)
      and exits with 1 when there is one. --ignore leaves REL and everything
      under it out of both. --overlay takes, for every path that LIST covers
      (a release's etc/t42/unit-local: absolute paths, one a line, a trailing
      / for a subtree), what SNAP holds at that path instead of what EXPECTED
      holds, where SNAP has it: what a unit keeps of its own.

  roottree.py figures [--require-xattr REL=NAME]... [--require-file REL]... TAR...
      Counts a root archive's entries by type, and absolute links, set-ID
      files, character devices under dev/ and entries with extended
      attributes; with the options, exits with 1 unless the archive carries
      that attribute on that path (as a pax SCHILY.xattr record) and those
      files.

  roottree.py xattr get PATH NAME | xattr set PATH NAME HEX
      One extended attribute of a path, not following a link, in hex.
"""
import argparse
import collections
import hashlib
import json
import os
import stat
import sys
import tarfile

STATE = ".t42-update"


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "dir"), (stat.S_ISREG, "file"), (stat.S_ISLNK, "symlink"),
                       (stat.S_ISCHR, "chr"), (stat.S_ISBLK, "blk"), (stat.S_ISFIFO, "fifo"),
                       (stat.S_ISSOCK, "socket")):
        if test(mode):
            return name
    return "unknown"


def _xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    return {n: os.getxattr(path, n, follow_symlinks=False).hex() for n in sorted(names)}


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def snapshot(root, skip_content=()):
    skip = {os.path.normpath(p) for p in skip_content}
    tree, inodes = {}, collections.defaultdict(list)

    def record(path, rel):
        st = os.lstat(path)
        kind = _kind(st.st_mode)
        node = {"type": kind, "mode": oct(stat.S_IMODE(st.st_mode)), "uid": st.st_uid,
                "gid": st.st_gid, "mtime": st.st_mtime_ns, "xattrs": _xattrs(path)}
        if kind == "file":
            node["size"] = st.st_size
            node["sha256"] = _digest(path)
            inodes[(st.st_dev, st.st_ino)].append(rel)
        elif kind == "symlink":
            node["target"] = os.readlink(path)
        elif kind in ("chr", "blk"):
            node["rdev"] = [os.major(st.st_rdev), os.minor(st.st_rdev)]
        tree[rel] = node
        return kind

    def walk(folder, rel):
        for entry in sorted(os.scandir(folder), key=lambda e: e.name):
            sub = f"{rel}/{entry.name}" if rel != "." else entry.name
            if sub == STATE:
                continue
            if record(entry.path, sub) == "dir" and sub not in skip:
                walk(entry.path, sub)

    record(root, ".")
    walk(root, ".")
    for paths in inodes.values():
        if len(paths) > 1:
            for p in paths:
                tree[p]["links"] = sorted(set(paths) - {p})
    return tree


def _covers(pattern, rel):
    """Whether a line of a unit-local list covers the path rel."""
    pattern = pattern.strip()
    if not pattern.startswith("/"):
        return False
    if pattern.endswith("/"):
        top = pattern.strip("/")
        return rel == top or rel.startswith(top + "/")
    return rel == pattern.lstrip("/")


def _within(rel, top):
    top = os.path.normpath(top)
    return rel == top or rel.startswith(top + "/")


def compare(expected, actual, folder_mtimes=True, ignore=(), overlays=()):
    expected = dict(expected)
    for snap, patterns in overlays:
        covered = {p for p in set(expected) | set(snap) if any(_covers(s, p) for s in patterns)}
        for p in covered:
            if p in snap:
                expected[p] = snap[p]
    for tree in (expected, actual):
        for p in [p for p in tree if any(_within(p, top) for top in ignore)]:
            del tree[p]
    lines = []
    for path in sorted(set(expected) | set(actual)):
        want, got = expected.get(path), actual.get(path)
        if got is None:
            lines.append(f"{path}: missing")
            continue
        if want is None:
            lines.append(f"{path}: unexpected")
            continue
        for field in sorted(set(want) | set(got)):
            if field == "mtime" and want.get("type") == "dir" and not folder_mtimes:
                continue
            if want.get(field) != got.get(field):
                lines.append(f"{path}: {field} expected {want.get(field)}, found {got.get(field)}")
    return lines


TYPES = {tarfile.REGTYPE: "file", tarfile.AREGTYPE: "file", tarfile.DIRTYPE: "dir",
         tarfile.SYMTYPE: "symlink", tarfile.LNKTYPE: "hardlink", tarfile.CHRTYPE: "chr",
         tarfile.BLKTYPE: "blk", tarfile.FIFOTYPE: "fifo"}


def figures(path):
    counts = collections.Counter()
    xattrs, files, size = {}, set(), 0
    with tarfile.open(path) as tar:
        for m in tar:
            name = os.path.normpath(m.name)
            kind = TYPES.get(m.type, "other")
            counts[kind] += 1
            if kind == "file":
                size += m.size
                files.add(name)
            if kind == "symlink" and m.linkname.startswith("/"):
                counts["absolute symlink"] += 1
            if kind == "file" and m.mode & (stat.S_ISUID | stat.S_ISGID):
                counts["set-ID file"] += 1
            if kind == "chr" and name.startswith("dev/"):
                counts["chr in dev/"] += 1
            found = {k[len("SCHILY.xattr."):] for k in m.pax_headers if k.startswith("SCHILY.xattr.")}
            if found:
                counts["with xattrs"] += 1
                xattrs[name] = found
    return counts, xattrs, files, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("snapshot")
    p.add_argument("root")
    p.add_argument("out")
    p.add_argument("--skip-content", action="append", default=[])
    p = sub.add_parser("compare")
    p.add_argument("expected")
    p.add_argument("actual")
    p.add_argument("--no-folder-mtimes", action="store_true")
    p.add_argument("--ignore", action="append", default=[])
    p.add_argument("--overlay", nargs=2, action="append", default=[], metavar=("SNAP", "LIST"))
    p.add_argument("--all", action="store_true")
    p = sub.add_parser("figures")
    p.add_argument("tars", nargs="+")
    p.add_argument("--require-xattr", action="append", default=[])
    p.add_argument("--require-file", action="append", default=[])
    p = sub.add_parser("xattr")
    p.add_argument("op", choices=["get", "set"])
    p.add_argument("path")
    p.add_argument("name")
    p.add_argument("value", nargs="?")
    args = parser.parse_args()

    if args.command == "snapshot":
        tree = snapshot(args.root, args.skip_content)
        with open(args.out, "w") as f:
            json.dump(tree, f, sort_keys=True)
        return 0
    if args.command == "compare":
        load = lambda path: json.load(open(path))
        overlays = [(load(snap), open(patterns).read().splitlines()) for snap, patterns in args.overlay]
        lines = compare(load(args.expected), load(args.actual), not args.no_folder_mtimes,
                        args.ignore, overlays)
        shown = lines if args.all else lines[:40]
        for line in shown:
            print(line)
        if len(lines) > len(shown):
            print(f"... {len(lines)} differences in all")
        return 1 if lines else 0
    if args.command == "figures":
        status = 0
        for path in args.tars:
            counts, xattrs, files, size = figures(path)
            entries = sum(counts[k] for k in set(TYPES.values()) | {"other"})
            detail = ", ".join(f"{counts[k]} {k}" for k in
                               ("file", "dir", "symlink", "hardlink", "chr", "blk", "fifo", "other")
                               if counts[k])
            extra = ", ".join(f"{counts[k]} {k}" for k in
                              ("absolute symlink", "set-ID file", "chr in dev/", "with xattrs"))
            print(f"{os.path.basename(path)}: {os.path.getsize(path):,} bytes "
                  f"({size:,} in files), {entries:,} entries: {detail}; {extra}")
            for pattern in args.require_xattr:
                rel, name = pattern.split("=", 1)
                if name not in xattrs.get(os.path.normpath(rel), ()):
                    print(f"{os.path.basename(path)}: {rel} lacks the {name} attribute", file=sys.stderr)
                    status = 1
            for rel in args.require_file:
                if os.path.normpath(rel) not in files:
                    print(f"{os.path.basename(path)}: no file {rel}", file=sys.stderr)
                    status = 1
        return status
    if args.op == "get":
        print(os.getxattr(args.path, args.name, follow_symlinks=False).hex())
    else:
        os.setxattr(args.path, args.name, bytes.fromhex(args.value), follow_symlinks=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
