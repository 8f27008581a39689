#!/usr/bin/env python3
"""Times the system iconv program from UTF-8 to HZ-GB2312 through the bridge
against the same program to GB2312 (the C library's own EUC-CN module) on
the same ~100 MB of Chinese text.  A figure, not a test.  With --more, also
the bridge without its recorded character table (the tests' variant) and
the way back to UTF-8.

usage: scripts/gconv_bench.py [BUILD_DIR] [--size BYTES] [--runs N] [--more]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, env, source):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(source, "rb") as f_in, open(os.devnull, "wb") as f_out:
        subprocess.run(cmd, stdin=f_in, stdout=f_out, env=env, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=100_000_000)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--more", action="store_true")
    args = ap.parse_args()

    gconv_dir = os.path.join(os.path.abspath(args.build), "gconv")
    if not os.path.exists(os.path.join(gconv_dir, "HZ-GB2312.so")):
        sys.exit(f"no bridge in {gconv_dir}; build first")
    corpus = os.path.join(os.path.abspath(args.build), "gconv-bench-corpus.txt")
    if not os.path.exists(corpus) or os.path.getsize(corpus) < args.size:
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "gconv", "zh_corpus.py"),
                        corpus, str(args.size)], check=True)

    plain = dict(os.environ)
    plain.pop("GCONV_PATH", None)
    bridged = dict(plain, GCONV_PATH=gconv_dir)
    cases = [
        ("UTF-8 -> GB2312 (C library EUC-CN)", ["iconv", "-f", "UTF-8", "-t", "GB2312"], plain, corpus),
        ("UTF-8 -> HZ-GB2312 (bridge)", ["iconv", "-f", "UTF-8", "-t", "HZ-GB2312"], bridged, corpus),
    ]
    if args.more:
        back = {}
        for name, env in (("GB2312", plain), ("HZ-GB2312", bridged)):
            back[name] = corpus + "." + name
            with open(corpus, "rb") as f_in, open(back[name], "wb") as f_out:
                subprocess.run(["iconv", "-f", "UTF-8", "-t", name], stdin=f_in, stdout=f_out, env=env,
                               check=True)
        cases.append(("GB2312 -> UTF-8 (C library EUC-CN)", ["iconv", "-f", "GB2312", "-t", "UTF-8"], plain,
                      back["GB2312"]))
        cases.append(("HZ-GB2312 -> UTF-8 (bridge)", ["iconv", "-f", "HZ-GB2312", "-t", "UTF-8"], bridged,
                      back["HZ-GB2312"]))
    for _, cmd, env, source in cases:  # warm the page cache, and fail early
        run(cmd, env, source)
    results = {name: [] for name, _, _, _ in cases}
    for _ in range(args.runs):  # interleaved, so load changes hit all alike
        for name, cmd, env, source in cases:
            results[name].append(run(cmd, env, source))

    size_mb = os.path.getsize(corpus) / 1e6
    print(f"input: {corpus} ({size_mb:.1f} MB), {args.runs} runs each")
    for name, samples in results.items():
        walls = [w for w, _ in samples]
        cpus = [c for _, c in samples]
        print(f"{name:36s} wall min {min(walls):.3f} s  median {statistics.median(walls):.3f} s"
              f"  | cpu min {min(cpus):.3f} s  median {statistics.median(cpus):.3f} s")


if __name__ == "__main__":
    main()
