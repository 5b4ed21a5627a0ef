#!/usr/bin/env python3
"""The transactional install on the host, measured against a plain `tar -x`.

Cases (--cases; all by default):

- release: a made-up release of about 2,000 files and 100 MiB installed over
  the previous one, against `tar -x` of the same archive followed by
  `sync -f DIR` (a sync of that one file system, as the install syncs its
  own), on the disk; also install followed by commit, which frees what the
  install kept. Its peak extra space on a tmpfs holding only the root,
  against the bytes of the files it changes; the peak RSS of a 10 MiB and a
  1 GiB archive into an empty root.
- many: 100,000 entries (files of 100 to 700 bytes, 49 to a folder, and the
  2,000 folders) into an empty root, against `tar -x` + `sync -f`, on the
  disk and on a tmpfs; the install's peak RSS (largest of 3).
- debian: the Debian-built root B (tests/rootfs/debian_roots.sh) installed
  over A as a unit holds it (A installed onto an empty root by t42-update and
  committed, so that it has a manifest), against `tar -x` of B over a copy of
  A + `sync -f` (with --xattrs and --numeric-owner, as a root is extracted),
  on the disk and on a tmpfs; install + commit too. The peak extra space on
  a tmpfs holding only the root, against the bytes of B whose content differs
  from A's at the same path (in whole pages); how many files are re-timed
  (the same bytes, another mtime) and what else differs only in metadata.
- verify: `t42-update verify` of that root (B installed over A, committed)
  against `sha256sum` over every regular file its manifest lists but the
  unit-local ones (verify leaves those out), through `xargs -0`, and
  `openssl dgst -sha256` the same way for scale; page cache warm (each
  command run once first), on the disk and on a tmpfs.

Every timed comparison runs in rounds that rotate which contender goes
first; each run starts from a fresh copy of its root, flushed (not timed).
The disk is the file system of --work; the tmpfs is mounted inside a private
mount namespace, which this program makes for itself (it starts itself again
under `unshare`) and proves before it mounts anything. Writes install.tsv
(every measurement) and install.md (the goals and the medians) to the output
folder. scripts/bench.sh runs it (bench/install_bench.sh); run alone, as
root:

  bench/install_bench.py --t42-update build/bench/t42-update/t42-update \\
      --sampler build/bench/bench/t42_tmpfs_peak --out build/bench/results \\
      --roots build/debian-roots
"""
import argparse
import hashlib
import io
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MIB = 1024 * 1024
KIB = 1024
PAGE = os.sysconf("SC_PAGE_SIZE")
CASES = ("release", "many", "debian", "verify")
# Sampling interval of t42_tmpfs_peak, in microseconds.
SAMPLE_US = "200"


def say(text):
    print(f"install bench: {text}", flush=True)


def die(text):
    print(f"install bench: {text}", file=sys.stderr, flush=True)
    sys.exit(2)


def run(cmd, **kwargs):
    result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            **kwargs)
    if result.returncode != 0:
        die(f"{' '.join(map(str, cmd))} ends {result.returncode}: {result.stderr.strip()}")
    return result


def load1():
    return os.getloadavg()[0]


def pages(size):
    return -(-size // PAGE) * PAGE


def mib(n):
    return f"{n / MIB:.1f} MiB"


# ---- Archives -----------------------------------------------------------------------


def release_files(count, total, seed):
    """(path, size) of count files in folders of 50, sizes spread from 1 KiB
    to a few MiB, adding up to total bytes."""
    rng = random.Random(seed)
    weights = [rng.paretovariate(1.2) for _ in range(count)]
    scale = total / sum(weights)
    sizes = [max(1024, int(w * scale)) for w in weights]
    sizes[-1] += total - sum(sizes)
    return [(f"usr/lib/part{i // 50:03d}/file{i:05d}.bin", max(1, s))
            for i, s in enumerate(sizes)]


def write_release(path, files, changed, seed):
    """A tar archive of the files; those in changed get other content than
    the release made with another seed."""
    folders = sorted({os.path.dirname(p) for p, _ in files} | {"usr", "usr/lib"})
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for folder in folders:
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1_600_000_000
            tar.addfile(info)
        for i, (name, size) in enumerate(files):
            info = tarfile.TarInfo(name)
            info.size, info.mode = size, 0o644
            new = name in changed
            info.mtime = 1_700_000_000 + i if new else 1_600_000_000 + i
            rng = random.Random(f"{seed if new else 'base'}-{name}")
            tar.addfile(info, io.BytesIO(rng.randbytes(size)))


def write_flat(path, size, piece=16 * MIB):
    """An archive of size bytes in files of at most piece bytes."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        info = tarfile.TarInfo("data")
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(info)
        left, i = size, 0
        while left > 0:
            n = min(piece, left)
            info = tarfile.TarInfo(f"data/part{i:04d}.bin")
            info.size, info.mode = n, 0o644
            tar.addfile(info, io.BytesIO(os.urandom(n)))
            left, i = left - n, i + 1


def write_many(path, folders, per_folder):
    """folders folders of per_folder files of 100 to 700 random bytes each;
    returns (entries, bytes in files). Kept while its size is right."""
    rng = random.Random(3)
    sizes = [rng.randint(100, 700) for _ in range(folders * per_folder)]
    entries, total = folders * (per_folder + 1), sum(sizes)
    stamp = path.with_suffix(".key")
    key = f"{folders} {per_folder} {total}"
    if path.exists() and stamp.exists() and stamp.read_text() == key:
        return entries, total
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for d in range(folders):
            info = tarfile.TarInfo(f"d{d:04d}")
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1_600_000_000
            tar.addfile(info)
            for f in range(per_folder):
                n = sizes[d * per_folder + f]
                info = tarfile.TarInfo(f"d{d:04d}/f{f:02d}")
                info.size, info.mode, info.mtime = n, 0o644, 1_600_000_000 + f
                tar.addfile(info, io.BytesIO(rng.randbytes(n)))
    stamp.write_text(key)
    return entries, total


def _norm(name):
    while name.startswith("./"):
        name = name[2:]
    return name.rstrip("/") or "."


def read_root_archive(path):
    """Of a root's archive: path -> (kind, size, sha256, mtime, mode, uid,
    gid, xattrs) for each entry, a hard link resolved to its source, and the
    set of paths that are hard links."""
    entries, links = {}, set()
    with tarfile.open(path) as tar:
        for m in tar:
            name = _norm(m.name)
            xattrs = tuple(sorted((k, v) for k, v in m.pax_headers.items()
                                  if k.startswith("SCHILY.xattr.")))
            if m.isreg():
                digest = hashlib.sha256(tar.extractfile(m).read()).hexdigest()
                entries[name] = ("f", m.size, digest, m.mtime, m.mode, m.uid, m.gid, xattrs)
            elif m.islnk():
                entries[name] = entries[_norm(m.linkname)]
                links.add(name)
            else:
                entries[name] = ("o", 0, None, m.mtime, m.mode, m.uid, m.gid, xattrs)
    return entries, links


def root_changes(old_tar, new_tar):
    """What the new root changes against the old one, file by file."""
    old, _ = read_root_archive(old_tar)
    new, new_links = read_root_archive(new_tar)
    figures = dict(changed_files=0, changed_bytes=0, changed_space=0, new_files=0,
                   retimed_files=0, retimed_bytes=0, metadata_files=0, metadata_bytes=0,
                   same_files=0, files=0, file_bytes=0, removed=len(set(old) - set(new)))
    for name, (kind, size, digest, mtime, mode, uid, gid, xattrs) in new.items():
        if kind != "f" or name in new_links:
            continue  # a hard link's pages are its source's
        figures["files"] += 1
        figures["file_bytes"] += size
        before = old.get(name)
        if before is None or before[0] != "f" or before[2] != digest:
            figures["changed_files"] += 1
            figures["changed_bytes"] += size
            figures["changed_space"] += pages(size)
            if before is None or before[0] != "f":
                figures["new_files"] += 1
        elif (before[4], before[5], before[6], before[7]) != (mode, uid, gid, xattrs):
            figures["metadata_files"] += 1
            figures["metadata_bytes"] += size
        elif before[3] != mtime:
            figures["retimed_files"] += 1
            figures["retimed_bytes"] += size
        else:
            figures["same_files"] += 1
    return figures


# ---- Timing -------------------------------------------------------------------------


def timed(cmds, cwd=None):
    start = time.monotonic()
    for cmd in cmds:
        run(cmd, cwd=cwd)
    return time.monotonic() - start


def rounds(contenders, count, prepare, label):
    """contenders: name -> list of commands (or (commands, cwd)). Runs count
    rounds, each contender once per round, the first one rotating; prepare()
    runs before each (not timed). Returns name -> times, and the 1-minute
    load at the start of each round."""
    names = list(contenders)
    times, loads = {name: [] for name in names}, []
    for r in range(count):
        loads.append(load1())
        for name in names[r % len(names):] + names[: r % len(names)]:
            cmds, cwd = contenders[name] if isinstance(contenders[name], tuple) else (
                contenders[name], None)
            prepare()
            times[name].append(timed(cmds, cwd))
        say(f"{label}, round {r + 1}/{count} (load {loads[-1]:.1f}): " + ", ".join(
            f"{n} {times[n][-1]:.3f} s" for n in names))
    return times, loads


def fresh(pristine, root):
    """root as a copy of pristine (or an empty folder), flushed."""
    if root.exists():
        shutil.rmtree(root)
    if pristine is None:
        root.mkdir()
    else:
        run(["cp", "-a", str(pristine), str(root)])
    run(["sync", "-f", str(root.parent)])


def peak_rss(cmd, prepare, runs=3):
    """The largest peak RSS (KiB, GNU time's %M) of runs runs of cmd."""
    report, largest = Path(os.environ.get("TMPDIR", "/tmp")) / f"t42-rss-{os.getpid()}", 0
    for _ in range(runs):
        prepare()
        run(["/usr/bin/time", "-f", "%M", "-o", str(report)] + cmd)
        largest = max(largest, int(report.read_text().split()[-1]))
    report.unlink()
    return largest


def sampled_peak(args, folder, cmd, report):
    """Peak, start-relative, and end-relative use of the file system holding
    folder while cmd runs: (peak extra, end extra, samples, longest gap us)."""
    run([args.sampler, str(folder), str(report), SAMPLE_US] + cmd)
    peak, start, end, samples, _, gap = report.read_text().split()
    return int(peak) - int(start), int(end) - int(start), int(samples), int(gap)


def mount_tmpfs(folder, size):
    folder.mkdir(parents=True, exist_ok=True)
    run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "t42-bench", str(folder)])


def fs_of(path):
    return run(["df", "--output=fstype", str(path)]).stdout.split()[-1]


class Results:
    """Every measurement: rows of install.tsv and what install.md says."""

    def __init__(self):
        self.rows = []     # (what, case, fs, contender, round, value)
        self.goals = []    # (goal, measured, verdict)
        self.medians = []  # (case, fs, contender, median, low, high, runs)
        self.ratios = []   # (case, fs, comparison, ratio of medians, round low, high)
        self.loads = {}    # (case, fs) -> (low, high)
        self.notes = []

    def times(self, case, fs, times, loads):
        self.loads[(case, fs)] = (min(loads), max(loads))
        for name, values in times.items():
            self.rows += [("time_s", case, fs, name, i + 1, f"{v:.4f}")
                          for i, v in enumerate(values)]
            self.medians.append((case, fs, name, statistics.median(values), min(values),
                                 max(values), len(values)))

    def ratio(self, case, fs, times, a, b):
        per_round = [x / y for x, y in zip(times[a], times[b])]
        value = statistics.median(times[a]) / statistics.median(times[b])
        self.ratios.append((case, fs, f"{a} ÷ {b}", value, min(per_round), max(per_round)))
        return value

    def value(self, what, case, fs, contender, value):
        self.rows.append((what, case, fs, contender, "-", value))


def median(values):
    return statistics.median(values)


# ---- The cases ----------------------------------------------------------------------


def against_tar(args, res, case, fs, root, archive, tar_cmd, prepare, goal):
    """Times `t42-update install` of archive into root, and install + commit,
    against tar_cmd + `sync -f`, in rounds each started by prepare; records
    the times and ratios and the goal row named goal."""
    install = [args.t42_update, "--root", str(root), "install", str(archive)]
    times, loads = rounds({
        "t42-update install": [install],
        "tar -x + sync -f": [tar_cmd, ["sync", "-f", str(root)]],
        # The install keeps the replaced files until the commit drops them,
        # where tar -x frees them at once.
        "t42-update install + commit": [install,
                                        [args.t42_update, "--root", str(root), "commit"]],
    }, args.rounds, prepare, f"{case}, {fs}")
    res.times(case, fs, times, loads)
    ratio = res.ratio(case, fs, times, "t42-update install", "tar -x + sync -f")
    ratio_commit = res.ratio(case, fs, times, "t42-update install + commit", "tar -x + sync -f")
    t42, tar = median(times["t42-update install"]), median(times["tar -x + sync -f"])
    res.goals.append((
        goal,
        f"{t42:.2f} s against {tar:.2f} s: {ratio:.2f}×; with `commit` "
        f"{median(times['t42-update install + commit']):.2f} s: {ratio_commit:.2f}×",
        "met" if ratio <= 1.25 else "MISSED"))


def case_release(args, res, work):
    count, total = (200, 10 * MIB) if args.quick else (2000, 100 * MIB)
    large = 100 * MIB if args.quick else 1024 * MIB
    files = release_files(count, total, 1)
    rng = random.Random(2)
    changed = {p for p, _ in files if rng.random() < 0.5}
    changed_bytes = sum(s for p, s in files if p in changed)
    # What the changed files occupy on a tmpfs: whole pages, as tar -x
    # writes them too.
    changed_space = sum(pages(s) for p, s in files if p in changed)
    say(f"release: {count} files, {total // MIB} MiB, {len(changed)} changed "
        f"({mib(changed_bytes)})")
    old_archive, new_archive = work / "old.tar", work / "new.tar"
    write_release(old_archive, files, set(), "old")
    write_release(new_archive, files, changed, "new")
    small, big = work / "rss-10M.tar", work / f"rss-{large // MIB}M.tar"
    write_flat(small, 10 * MIB)
    if not big.exists() or big.stat().st_size < large:
        write_flat(big, large)
    pristine = work / "old"
    fresh(None, pristine)
    run(["tar", "-x", "-C", str(pristine), "-f", str(old_archive)])

    root = work / "root"
    disk = fs_of(work)
    against_tar(args, res, "release", disk, root, new_archive,
                ["tar", "-x", "-C", str(root), "-f", str(new_archive)],
                lambda: fresh(pristine, root),
                f"time: `t42-update install` ≤ 1.25× `tar -x` + `sync -f` ({disk}, {count:,} "
                f"files / {total // MIB} MiB over a release of which {len(changed):,} files, "
                f"{mib(changed_bytes)}, change)")

    folder = work / "space"
    mount_tmpfs(folder, 3 * os.path.getsize(new_archive) + 64 * MIB)
    space_root = folder / "root"
    peaks = {}
    for name, cmd in {
            "t42-update install": [args.t42_update, "--root", str(space_root), "install",
                                   str(new_archive)],
            "tar -x": ["tar", "-x", "-C", str(space_root), "-f", str(new_archive)]}.items():
        fresh(pristine, space_root)
        peaks[name] = sampled_peak(args, folder, cmd, work / "space-sample.txt")
        res.value("peak_extra_bytes", "release", "tmpfs", name, peaks[name][0])
        res.value("end_extra_bytes", "release", "tmpfs", name, peaks[name][1])
    run(["umount", str(folder)])
    res.value("changed_bytes", "release", "-", "-", changed_bytes)
    res.value("changed_space_bytes", "release", "-", "-", changed_space)
    extra = peaks["t42-update install"][0]
    res.goals.append((
        "flash: peak extra space on the root ≤ the files the release changes + 1 MiB "
        "(a tmpfs holding only the root)",
        f"{mib(extra)} peak; the changed files take {mib(changed_space)} in whole pages "
        f"({mib(changed_bytes)} of content); `tar -x` in place "
        f"{mib(peaks['tar -x'][0])}",
        "met" if extra <= changed_space + MIB else "MISSED"))

    rss = {}
    for label, archive in (("10 MiB", small), (f"{large // MIB} MiB", big)):
        rss_root = work / "rss-root"
        rss[label] = peak_rss([args.t42_update, "--root", str(rss_root), "install",
                               str(archive)], lambda: fresh(None, rss_root), runs=1)
        res.value("peak_rss_kib", "release", disk, f"{label} archive", rss[label])
        say(f"release: peak RSS, {label} archive: {rss[label]} KiB")
    shutil.rmtree(work / "rss-root")
    labels = list(rss)
    res.goals.append((
        f"memory: peak RSS flat from a {labels[0]} to a {labels[1]} archive",
        f"{rss[labels[0]]:,} KiB and {rss[labels[1]]:,} KiB",
        "met" if rss[labels[1]] <= rss[labels[0]] + 1024 else "MISSED"))
    shutil.rmtree(root)


def case_many(args, res, work, tmpfs):
    folders = 100 if args.quick else 2000
    archive = work / f"many-{folders}.tar"
    entries, total = write_many(archive, folders, 49)
    say(f"many: {entries:,} entries ({folders} folders of 49 files, "
        f"{total / MIB:.1f} MiB in files), archive {mib(archive.stat().st_size)}")
    for fs, top in ((fs_of(work), work), ("tmpfs", tmpfs)):
        root = top / "many-root"
        contenders = {
            "t42-update install": [[args.t42_update, "--root", str(root), "install",
                                    str(archive)]],
            "tar -x + sync -f": [["tar", "-x", "-C", str(root), "-f", str(archive)],
                                 ["sync", "-f", str(root)]],
        }
        # The same job: each leaves every entry, with its bytes (a run of
        # each, untimed, which also brings the archive into the page cache).
        for name, cmds in contenders.items():
            fresh(None, root)
            timed(cmds)
            found = tree_figures(root)
            if found != (entries, total):
                die(f"many: {name} left {found} (entries, bytes) in {root}, not "
                    f"{(entries, total)}")
        times, loads = rounds(contenders, args.rounds, lambda: fresh(None, root), f"many, {fs}")
        res.times("many", fs, times, loads)
        ratio = res.ratio("many", fs, times, "t42-update install", "tar -x + sync -f")
        t42, tar = median(times["t42-update install"]), median(times["tar -x + sync -f"])
        res.goals.append((
            f"time: `t42-update install` ≤ 1.25× `tar -x` + `sync -f`, {entries:,} entries "
            f"into an empty root ({fs})",
            f"{t42:.2f} s against {tar:.2f} s: {ratio:.2f}×",
            "met" if ratio <= 1.25 else "MISSED"))
        if fs == "tmpfs":
            shutil.rmtree(root)
            continue
        rss = peak_rss([args.t42_update, "--root", str(root), "install", str(archive)],
                       lambda: fresh(None, root))
        res.value("peak_rss_kib", "many", fs, "t42-update install", rss)
        say(f"many: peak RSS {rss} KiB")
        res.goals.append((
            f"memory: peak RSS of `t42-update install` of {entries:,} entries ≤ 16 MiB "
            "(GNU time's %M, largest of 3)",
            f"{rss:,} KiB ({rss / KIB:.1f} MiB)",
            "met" if rss <= 16 * KIB else "MISSED"))
        shutil.rmtree(root)


def tree_figures(root):
    """Entries and bytes in files under root, its state folder left out."""
    entries = size = 0
    for top, folders, files in os.walk(root):
        if top == str(root) and ".t42-update" in folders:
            folders.remove(".t42-update")
        entries += len(folders) + len(files)
        size += sum(os.lstat(os.path.join(top, f)).st_size for f in files)
    return entries, size


def installed_a(args, a_tar, root):
    """A installed onto an empty root by t42-update and committed."""
    fresh(None, root)
    run([args.t42_update, "--root", str(root), "install", str(a_tar)])
    run([args.t42_update, "--root", str(root), "commit"])
    run(["sync", "-f", str(root)])


def tar_root(archive, root):
    return ["tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "-xpf", str(archive),
            "-C", str(root)]


def case_debian(args, res, work, tmpfs):
    a_tar, b_tar = args.roots / "A.tar", args.roots / "B.tar"
    figures = root_changes(a_tar, b_tar)
    for key, value in figures.items():
        res.value(key, "debian", "-", "-", value)
    say("debian: B against A: " + ", ".join(f"{k} {v}" for k, v in figures.items()))
    pristine_disk = work / "debian-a"
    installed_a(args, a_tar, pristine_disk)
    for fs, top in ((fs_of(work), work), ("tmpfs", tmpfs)):
        pristine, root = top / "debian-a", top / "debian-root"
        if top != work:
            installed_a(args, a_tar, pristine)
        against_tar(args, res, "debian", fs, root, b_tar, tar_root(b_tar, root),
                    lambda: fresh(pristine, root),
                    f"time: `t42-update install` of B over A ≤ 1.25× `tar -x` + `sync -f` ({fs})")
        shutil.rmtree(root)
        if top != work:
            shutil.rmtree(pristine)
    rss_root = work / "debian-root"
    rss = peak_rss([args.t42_update, "--root", str(rss_root), "install", str(b_tar)],
                   lambda: fresh(pristine_disk, rss_root))
    res.value("peak_rss_kib", "debian", fs_of(work), "t42-update install", rss)
    res.notes.append(f"Peak RSS of `t42-update install` of B over A: {rss:,} KiB "
                     "(largest of 3).")
    shutil.rmtree(rss_root)

    # The space, on a tmpfs of its own that holds only the root.
    folder = work / "space"
    mount_tmpfs(folder, a_tar.stat().st_size + 2 * b_tar.stat().st_size + 64 * MIB)
    root = folder / "root"
    peaks = {}
    for name, cmd in {
            "t42-update install": [args.t42_update, "--root", str(root), "install",
                                   str(b_tar)],
            "tar -x": tar_root(b_tar, root)}.items():
        fresh(pristine_disk, root)
        peaks[name] = sampled_peak(args, folder, cmd, work / "space-sample.txt")
        if name == "t42-update install":
            manifest = (root / ".t42-update" / "manifest").stat().st_size
        res.value("peak_extra_bytes", "debian", "tmpfs", name, peaks[name][0])
        res.value("end_extra_bytes", "debian", "tmpfs", name, peaks[name][1])
        res.value("samples", "debian", "tmpfs", name, peaks[name][2])
        res.value("longest_gap_us", "debian", "tmpfs", name, peaks[name][3])
    run(["umount", str(folder)])
    res.value("manifest_bytes", "debian", "-", "B", manifest)
    extra, limit = peaks["t42-update install"][0], figures["changed_space"] + 4 * MIB
    res.goals.append((
        "flash: peak extra space during the install of B over A ≤ the files whose content "
        "changes, in whole pages, + 4 MiB (a tmpfs holding only the root)",
        f"{mib(extra)} peak ({extra:,} bytes); the changed files "
        f"{mib(figures['changed_space'])} in whole pages ({figures['changed_files']:,} files, "
        f"{figures['new_files']:,} of them new, {mib(figures['changed_bytes'])} of content), "
        f"so ≤ {mib(limit)}; B's manifest {manifest / KIB:.0f} KiB; `tar -x` in place: peak "
        f"{mib(peaks['tar -x'][0])}, after {mib(peaks['tar -x'][1])}",
        "met" if extra <= limit else "MISSED"))
    res.notes.append(
        f"B against A, file by file: {figures['files']:,} files of B "
        f"({mib(figures['file_bytes'])}); content changed or new {figures['changed_files']:,} "
        f"({mib(figures['changed_bytes'])}); the same bytes with another mtime (re-timed) "
        f"{figures['retimed_files']:,} ({mib(figures['retimed_bytes'])}); the same bytes with "
        f"another mode, owner or xattrs {figures['metadata_files']:,} "
        f"({mib(figures['metadata_bytes'])}); the same altogether {figures['same_files']:,}; "
        f"paths of A that B lacks {figures['removed']:,}. Peak samples: "
        f"{peaks['t42-update install'][2]:,}, longest gap "
        f"{peaks['t42-update install'][3] / 1000:.1f} ms.")
    shutil.rmtree(pristine_disk)


def manifest_files(root):
    """(path, sha256) of every regular file the manifest lists but the
    unit-local ones, unescaped."""
    def unescape(text):
        out, i = bytearray(), 0
        while i < len(text):
            if text[i:i + 1] == b"%":
                out.append(int(text[i + 1:i + 3], 16))
                i += 3
            else:
                out += text[i:i + 1]
                i += 1
        return bytes(out)
    local, files = [], []
    for line in (root / ".t42-update" / "manifest").read_bytes().splitlines():
        fields = line.split(b" ")
        if fields[0] == b"local":
            local.append((unescape(fields[1]), fields[2] == b"1"))
        elif fields[0] == b"f":
            files.append((unescape(fields[-1]), fields[5].decode()))
    def is_local(path):
        return any(path == p or (tree and path.startswith(p + b"/")) for p, tree in local)
    return [(p, d) for p, d in files if not is_local(p)]


def case_verify(args, res, work, tmpfs):
    a_tar, b_tar = args.roots / "A.tar", args.roots / "B.tar"
    for fs, top in ((fs_of(work), work), ("tmpfs", tmpfs)):
        root = top / "verify-root"
        installed_a(args, a_tar, root)
        run([args.t42_update, "--root", str(root), "install", str(b_tar)])
        run([args.t42_update, "--root", str(root), "commit"])
        files = manifest_files(root)
        listing = top / "verify-files"
        listing.write_bytes(b"".join(p + b"\0" for p, _ in files))
        size = sum((root / os.fsdecode(p)).stat().st_size for p, _ in files)
        xargs = ["sh", "-c", f"xargs -0 \"$@\" <{shlex.quote(str(listing))} >/dev/null",
                 "xargs"]
        contenders = {
            "t42-update verify": ([[args.t42_update, "--root", str(root), "verify"]], None),
            "sha256sum": ([xargs + ["sha256sum"]], root),
            "openssl dgst -sha256": ([xargs + ["openssl", "dgst", "-sha256", "-r"]], root),
        }
        # The same job: sha256sum finds every digest the manifest holds.
        sums = run(["sh", "-c", f"xargs -0 sha256sum <{shlex.quote(str(listing))}"],
                   cwd=root).stdout.split("\n")
        got = sorted(line.split(" ")[0] for line in sums if line)
        if got != sorted(d for _, d in files):
            die(f"verify: sha256sum's digests of {root} are not the manifest's")
        for cmds, cwd in contenders.values():  # the page cache warm for all
            timed(cmds, cwd)
        times, loads = rounds(contenders, args.verify_rounds, lambda: None, f"verify, {fs}")
        res.times("verify", fs, times, loads)
        ratio = res.ratio("verify", fs, times, "t42-update verify", "sha256sum")
        res.ratio("verify", fs, times, "t42-update verify", "openssl dgst -sha256")
        res.value("verify_files", "verify", fs, "-", len(files))
        res.value("verify_file_bytes", "verify", fs, "-", size)
        t42, ref = median(times["t42-update verify"]), median(times["sha256sum"])
        res.goals.append((
            f"time: `t42-update verify` of B ≤ 1.1× `sha256sum` over its {len(files):,} "
            f"files ({mib(size)}), page cache warm ({fs})",
            f"{t42 * 1000:.0f} ms against {ref * 1000:.0f} ms: {ratio:.2f}× "
            f"(`openssl dgst -sha256` {median(times['openssl dgst -sha256']) * 1000:.0f} ms)",
            "met" if ratio <= 1.1 else "MISSED"))
        shutil.rmtree(root)
        listing.unlink()


# ---- Main ---------------------------------------------------------------------------


def write_results(args, res, out, started):
    with open(out / "install.tsv", "w") as tsv:
        tsv.write("what\tcase\tfs\tcontender\tround\tvalue\n")
        tsv.writelines("\t".join(map(str, row)) + "\n" for row in res.rows)
    lines = [f"Install on the host ({', '.join(args.cases)}; {args.rounds} rounds, verify "
             f"{args.verify_rounds}; 1-minute load {started:.1f} at start, {load1():.1f} at "
             f"end; {os.cpu_count()} processors)", "",
             "| goal | measured | |", "|---|---|---|"]
    lines += [f"| {g} | {m} | {v} |" for g, m, v in res.goals]
    lines += ["", "| case | file system | contender | median | lowest–highest | runs | "
              "1-minute load |", "|---|---|---|---:|---:|---:|---|"]
    for case, fs, name, mid, low, high, n in res.medians:
        lo, hi = res.loads[(case, fs)]
        lines.append(f"| {case} | {fs} | {name} | {mid:.3f} s | {low:.3f}–{high:.3f} s | {n} | "
                     f"{lo:.1f}–{hi:.1f} |")
    lines += ["", "| case | file system | ratio | of the medians | round by round |",
              "|---|---|---|---:|---:|"]
    lines += [f"| {c} | {fs} | {what} | {v:.3f} | {lo:.3f}–{hi:.3f} |"
              for c, fs, what, v, lo, hi in res.ratios]
    if res.notes:
        lines += [""] + [f"- {n}" for n in res.notes]
    (out / "install.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--t42-update", required=True)
    parser.add_argument("--sampler", required=True, help="t42_tmpfs_peak")
    parser.add_argument("--out", required=True, help="results folder")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-data" / "install"))
    parser.add_argument("--roots", help="the folder of A.tar and B.tar "
                        "(tests/rootfs/debian_roots.sh); without it, no debian or verify case")
    parser.add_argument("--cases", default=" ".join(CASES),
                        help=f"which of: {' '.join(CASES)} (default all)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--verify-rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true",
                        help="200 files / 10 MiB, 5,000 entries, 3 rounds: a check of the script")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if not args.in_namespace:
        # Everything runs in a private mount namespace of its own, where the
        # tmpfs cases mount; the disk cases run there as well as anywhere.
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, "-B", __file__, *sys.argv[1:], "--in-namespace"])
    if os.readlink("/proc/self/ns/mnt") == os.readlink(f"/proc/{os.getppid()}/ns/mnt"):
        die("not in a mount namespace of its own; refusing to mount")

    args.cases = args.cases.split()
    for case in args.cases:
        if case not in CASES:
            die(f"no case '{case}' (cases: {' '.join(CASES)})")
    if args.roots:
        args.roots = Path(args.roots).resolve()
    elif "debian" in args.cases or "verify" in args.cases:
        say("no --roots: the debian and verify cases are left out")
        args.cases = [c for c in args.cases if c not in ("debian", "verify")]
    args.t42_update = str(Path(args.t42_update).resolve())
    args.sampler = str(Path(args.sampler).resolve())
    if args.quick:
        args.rounds = min(args.rounds, 3)
        args.verify_rounds = min(args.verify_rounds, 3)
    work, out = Path(args.work).resolve(), Path(args.out).resolve()
    work.mkdir(parents=True, exist_ok=True)
    out.mkdir(parents=True, exist_ok=True)
    tmpfs = work / "tmpfs"
    mount_tmpfs(tmpfs, "4g")

    started, res = load1(), Results()
    for case in CASES:
        if case not in args.cases:
            continue
        if case == "release":
            case_release(args, res, work)
        elif case == "many":
            case_many(args, res, work, tmpfs)
        elif case == "debian":
            case_debian(args, res, work, tmpfs)
        else:
            case_verify(args, res, work, tmpfs)
    run(["umount", str(tmpfs)])
    write_results(args, res, out, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
