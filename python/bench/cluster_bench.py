#!/usr/bin/env python3
"""Tree conversion throughput: "python3 -m icvhz convert" with 1, 2, 4 and 8
local workers and on a two-worker Dask LocalCluster (loopback), against
"xargs -P N icvconv" on the same files, interleaved in shuffled rounds.

The corpus is HZ made in a temporary directory from the mixed corpus text
(build/bench/corpora/mixed-source.ucs4be, which icv_bench makes), cut at
line ends into files of 32 KiB to 2 MiB in 16 directories; every run
converts all of it HZ-GB2312 -> UTF-8 into an empty directory.  Each output
tree is compared with the first.  MB/s counts 10^6 input bytes per second of
wall time, process and pool start-up included.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/cluster_bench.py [--mb 200] [--rounds 3]

icvconv -o writes beside and renames, syncing the output before and after
the rename; the package's workers write beside and rename without syncing.
The "icvconv >" rows run icvconv to standard output redirected to the file
(no sync, one shell per file), the nearest like-for-like.
"""
import argparse
import filecmp
import logging
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import icvhz
from icvhz._tree import convert_tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def make_corpus(src, mb, corpus_dir, seed=23):
    with open(os.path.join(corpus_dir, "mixed-source.ucs4be"), "rb") as f:
        text = f.read().decode("utf-32-be")
    hz = text.encode("icvhz-hz", "replace")
    lines = hz.split(b"\n")
    rnd = random.Random(seed)
    total, n, at = 0, 0, 0
    while total < mb * 10**6:
        want = rnd.randint(32 << 10, 2 << 20)
        parts, size = [], 0
        while size < want:
            line = lines[at % len(lines)] + b"\n"
            at += 1
            parts.append(line)
            size += len(line)
        d = os.path.join(src, f"d{n % 16:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{n:04d}.hz"), "wb") as f:
            f.write(b"".join(parts))
        total += size
        n += 1
    return total, n


def files_of(src):
    out = []
    for d, _, names in os.walk(src):
        out.extend(os.path.relpath(os.path.join(d, x), src) for x in names)
    return sorted(out)


def run_package(src, dst, workers):
    subprocess.run([sys.executable, "-m", "icvhz", "convert", src, "--to-dir", dst, "--from", "HZ-GB2312",
                    "--to", "UTF-8", "--workers", str(workers), "--no-progress"], check=True)


def run_xargs(src, dst, rels, workers, icvconv, to_stdout):
    for d in {os.path.dirname(r) for r in rels}:
        os.makedirs(os.path.join(dst, d), exist_ok=True)
    if to_stdout:
        cmd = ["xargs", "-0", "-P", str(workers), "-I{}", "sh", "-c",
               f'exec "$0" -f HZ-GB2312 -t UTF-8 "$1" > "$2"', icvconv, os.path.join(src, "{}"),
               os.path.join(dst, "{}")]
    else:
        cmd = ["xargs", "-0", "-P", str(workers), "-I{}", icvconv, "-f", "HZ-GB2312", "-t", "UTF-8",
               "-o", os.path.join(dst, "{}"), os.path.join(src, "{}")]
    subprocess.run(cmd, input="\0".join(rels).encode(), check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200, help="corpus size in 10^6 bytes of HZ")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--corpus-dir", default=os.path.join(ROOT, "build", "bench", "corpora"))
    ap.add_argument("--icvconv", default=os.path.join(ROOT, "build", "bin", "icvconv"))
    ap.add_argument("--tmp", default=None, help="where the corpus and outputs go (default: the system's)")
    ap.add_argument("--no-dask", action="store_true")
    a = ap.parse_args()
    workers = [int(x) for x in a.workers.split(",")]
    tmp = tempfile.mkdtemp(prefix="icvhz-cluster-bench-", dir=a.tmp)
    client = cluster = None
    try:
        src = os.path.join(tmp, "src")
        total, nfiles = make_corpus(src, a.mb, a.corpus_dir)
        rels = files_of(src)
        jobs = []
        for w in workers:
            jobs.append((f"icvhz convert --workers {w}", w, lambda d, w=w: run_package(src, d, w)))
            jobs.append((f"xargs -P {w} icvconv -o", w, lambda d, w=w: run_xargs(src, d, rels, w, a.icvconv, False)))
            jobs.append((f"xargs -P {w} icvconv >", w, lambda d, w=w: run_xargs(src, d, rels, w, a.icvconv, True)))
        if not a.no_dask:
            import distributed
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                               dashboard_address=None, silence_logs=logging.ERROR)
            client = distributed.Client(cluster)

            def on_dask(d):
                st = convert_tree([src], d, "HZ-GB2312", "UTF-8", icvhz.flag_word(), scheduler=client,
                                 progress=False)
                assert st == 0, st
            jobs.append(("icvhz convert --scheduler (LocalCluster, 2 workers)", 2, on_dask))
        times = {}
        reference = None
        rnd = random.Random(1)
        for r in range(a.rounds):
            order = list(jobs)
            rnd.shuffle(order)
            for name, _, fn in order:
                dst = os.path.join(tmp, "out")
                shutil.rmtree(dst, ignore_errors=True)
                os.makedirs(dst)
                t0 = time.perf_counter()
                fn(dst)
                times.setdefault(name, []).append(time.perf_counter() - t0)
                if reference is None:
                    reference = os.path.join(tmp, "reference")
                    os.rename(dst, reference)
                else:
                    bad = [x for x in rels if not filecmp.cmp(os.path.join(reference, x), os.path.join(dst, x),
                                                              shallow=False)]
                    assert not bad, (name, bad[:3])
        print(f"{nfiles} files, {total / 1e6:.0f} MB of HZ -> UTF-8; {os.cpu_count()} CPUs, "
              f"load {os.getloadavg()[0]:.1f} at the end; {a.rounds} rounds, best and median wall time")
        print(f"{'run':52} {'best s':>7} {'median s':>9} {'MB/s':>7}")
        for name, _, _ in jobs:
            ts = sorted(times[name])
            print(f"{name:52} {ts[0]:7.2f} {ts[len(ts) // 2]:9.2f} {total / 1e6 / ts[0]:7.0f}")
    finally:
        if client:
            client.close()
        if cluster:
            cluster.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
