#!/usr/bin/env python3
"""The transactional install on the host, measured against a plain `tar -x`:

- time: `t42-update --root DIR install` of a release of about 2,000 files and
  100 MiB over the previous release, against `tar -x` of the same archive
  followed by `sync -f DIR` (a sync of that one file system, as the install
  syncs its own), on the same file system, in rounds that rotate which goes
  first; also install followed by commit, which frees what the install kept;
  medians and their ratios;
- space: the peak extra use of the root's file system during each, on a
  tmpfs of its own in a private mount namespace (sampled by t42_tmpfs_peak),
  against the bytes of the files the release changes;
- memory: the peak RSS of `t42-update install` (GNU time's %M) of a 10 MiB
  and a 1 GiB archive into an empty root.

Writes install.tsv (one row per measurement) and install.md (the table) to
the output folder. scripts/bench.sh runs it; run alone:

  bench/install_bench.py --t42-update build/bench/t42-update/t42-update \\
      --sampler build/bench/bench/t42_tmpfs_peak --out build/bench/results
"""
import argparse
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MIB = 1024 * 1024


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


# ---- Releases -----------------------------------------------------------------------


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


# ---- Measurements ---------------------------------------------------------------------


def fresh(pristine, root):
    if root.exists():
        shutil.rmtree(root)
    run(["cp", "-a", str(pristine), str(root)])
    run(["sync", "-f", str(root)])


def timed(cmds):
    start = time.monotonic()
    for cmd in cmds:
        run(cmd)
    return time.monotonic() - start


def measure_time(args, work, archive, pristine):
    root = work / "root"
    install = [args.t42_update, "--root", str(root), "install", str(archive)]
    contenders = {
        "t42-update install": [install],
        "tar -x + sync -f": [["tar", "-x", "-C", str(root), "-f", str(archive)],
                             ["sync", "-f", str(root)]],
        # The install keeps the replaced files until the commit drops them,
        # where tar -x frees them at once.
        "t42-update install + commit": [install, [args.t42_update, "--root", str(root),
                                                  "commit"]],
    }
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(args.rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            fresh(pristine, root)
            times[name].append(timed(contenders[name]))
        say(f"round {r + 1}/{args.rounds}: " + ", ".join(
            f"{n} {times[n][-1]:.2f}s" for n in names))
    shutil.rmtree(root)
    return times


def measure_space(args, work, archive, old_archive):
    """Peak extra use of a tmpfs holding only the root, per contender; run in
    a private mount namespace of its own."""
    if os.readlink("/proc/self/ns/mnt") == os.readlink(f"/proc/{os.getppid()}/ns/mnt"):
        die("the space measurement needs a private mount namespace of its own")
    folder = work / "space"
    folder.mkdir(exist_ok=True)
    size = 3 * os.path.getsize(archive) + 64 * MIB
    run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "t42-bench", str(folder)])
    root, report = folder / "root", work / "space-sample.txt"
    contenders = {
        "t42-update install": [args.t42_update, "--root", str(root), "install", str(archive)],
        "tar -x": ["tar", "-x", "-C", str(root), "-f", str(archive)],
    }
    peaks = {}
    for name, cmd in contenders.items():
        if root.exists():
            shutil.rmtree(root)
        root.mkdir()
        run(["tar", "-x", "-C", str(root), "-f", str(old_archive)])
        run([args.sampler, str(folder), str(report), "200"] + cmd)
        peak, start, end, samples, *_ = report.read_text().split()
        peaks[name] = (int(peak) - int(start), int(end) - int(start), int(samples))
    for line in peaks:
        say(f"space, {line}: peak {peaks[line][0] / MIB:.1f} MiB above the start")
    return peaks


def measure_rss(args, work, archives):
    rss = {}
    for label, archive in archives:
        root = work / "rss-root"
        if root.exists():
            shutil.rmtree(root)
        root.mkdir()
        report = work / "rss.txt"
        run(["/usr/bin/time", "-f", "%M", "-o", str(report), args.t42_update, "--root",
             str(root), "install", str(archive)])
        rss[label] = int(report.read_text().split()[-1])
        shutil.rmtree(root)
        say(f"peak RSS, {label} archive: {rss[label]} KiB")
    return rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--t42-update", required=True)
    parser.add_argument("--sampler", required=True, help="t42_tmpfs_peak")
    parser.add_argument("--out", required=True, help="results folder")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-data" / "install"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true",
                        help="200 files / 10 MiB, 3 rounds, 10 MiB and 100 MiB for the RSS")
    parser.add_argument("--space-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.t42_update = str(Path(args.t42_update).resolve())
    args.sampler = str(Path(args.sampler).resolve())
    work, out = Path(args.work).resolve(), Path(args.out).resolve()
    count, total = (200, 10 * MIB) if args.quick else (2000, 100 * MIB)
    large = 100 * MIB if args.quick else 1024 * MIB
    if args.quick:
        args.rounds = min(args.rounds, 3)
    old_archive, new_archive = work / "old.tar", work / "new.tar"

    if args.space_only:
        peaks = measure_space(args, work, new_archive, old_archive)
        (work / "space.tsv").write_text("".join(
            f"{n}\t{p}\t{e}\t{s}\n" for n, (p, e, s) in peaks.items()))
        return 0

    work.mkdir(parents=True, exist_ok=True)
    out.mkdir(parents=True, exist_ok=True)
    files = release_files(count, total, 1)
    rng = random.Random(2)
    changed = {p for p, _ in files if rng.random() < 0.5}
    changed_bytes = sum(s for p, s in files if p in changed)
    # What the changed files occupy on the tmpfs of the space measurement:
    # whole pages, as tar -x would write them too.
    page = os.sysconf("SC_PAGE_SIZE")
    changed_space = sum(-(-s // page) * page for p, s in files if p in changed)
    say(f"making the releases in {work}: {count} files, {total // MIB} MiB, "
        f"{len(changed)} changed ({changed_bytes / MIB:.1f} MiB)")
    write_release(old_archive, files, set(), "old")
    write_release(new_archive, files, changed, "new")
    small, big = work / "rss-10M.tar", work / f"rss-{large // MIB}M.tar"
    write_flat(small, 10 * MIB)
    if not big.exists() or big.stat().st_size < large:
        write_flat(big, large)
    pristine = work / "old"
    if pristine.exists():
        shutil.rmtree(pristine)
    pristine.mkdir()
    run(["tar", "-x", "-C", str(pristine), "-f", str(old_archive)])

    load = os.getloadavg()[0]
    times = measure_time(args, work, new_archive, pristine)
    run(["unshare", "--mount", "--propagation", "private", sys.executable, "-B", __file__,
         "--t42-update", args.t42_update, "--sampler", args.sampler, "--out", str(out),
         "--work", str(work), "--space-only"] + (["--quick"] if args.quick else []))
    peaks = {}
    for line in (work / "space.tsv").read_text().splitlines():
        name, peak, end, samples = line.split("\t")
        peaks[name] = (int(peak), int(end), int(samples))
    rss = measure_rss(args, work, [("10 MiB", small), (f"{large // MIB} MiB", big)])
    load = f"{load:.1f} at start, {os.getloadavg()[0]:.1f} at end"

    t42, tar, t42_commit = (statistics.median(times[n]) for n in times)
    ratio = t42 / tar
    extra = peaks["t42-update install"][0]
    rows = [("time", "t42-update install", f"{t42:.2f} s",
             f"median of {args.rounds}; tar -x + sync -f {tar:.2f} s; ratio {ratio:.2f}; "
             f"install + commit {t42_commit:.2f} s, ratio {t42_commit / tar:.2f}",
             "<= 1.25x", "met" if ratio <= 1.25 else "missed"),
            ("space", "peak extra on the root", f"{extra / MIB:.1f} MiB",
             f"changed files {changed_bytes / MIB:.1f} MiB, in whole pages "
             f"{changed_space / MIB:.1f} MiB; tar -x peak {peaks['tar -x'][0] / MIB:.1f} MiB",
             "<= changed + 1 MiB", "met" if extra <= changed_space + MIB else "missed")]
    sizes = list(rss)
    rows.append(("memory", "peak RSS", " / ".join(f"{rss[s]} KiB" for s in sizes),
                 " / ".join(sizes) + " archives",
                 "flat", "met" if rss[sizes[-1]] <= rss[sizes[0]] + 1024 else "missed"))
    with open(out / "install.tsv", "w") as tsv:
        tsv.write("what\tcontender\tround\tvalue\n")
        for name, values in times.items():
            tsv.writelines(f"time_s\t{name}\t{i + 1}\t{v:.4f}\n" for i, v in enumerate(values))
        for name, (peak, end, samples) in peaks.items():
            tsv.write(f"peak_extra_bytes\t{name}\t-\t{peak}\n")
            tsv.write(f"end_extra_bytes\t{name}\t-\t{end}\n")
        tsv.write(f"changed_bytes\t-\t-\t{changed_bytes}\n")
        tsv.write(f"changed_space_bytes\t-\t-\t{changed_space}\n")
        for size, kib in rss.items():
            tsv.write(f"peak_rss_kib\t{size}\t-\t{kib}\n")
    lines = [f"Install on the host ({count} files, {total // MIB} MiB, {len(changed)} changed; "
             f"root on {run(['df', '--output=fstype', str(work)]).stdout.split()[-1]} for the "
             f"time, tmpfs for the space; load {load})", "",
             "| Measure | What | Result | Detail | Goal | |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    (out / "install.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
