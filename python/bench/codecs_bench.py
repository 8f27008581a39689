#!/usr/bin/env python3
"""text.encode("icvhz-hz") and data.decode("icvhz-hz") against CPython's
"hz", in one process, interleaved in shuffled rounds, on the in-cache
corpora icv_bench writes (build/bench/corpora: ascii, mixed, hanzi), and
the per-call cost on a 16-character string.  Characters GB2312 lacks are
written as "?" by both (errors="replace").

    PYTHONPATH=build/python /usr/bin/python3 python/bench/codecs_bench.py [--corpus-dir DIR] [--rounds N]
"""
import argparse
import gc
import os
import random
import statistics
import sys
import time

import icvhz  # noqa: F401  (registers the codecs)

HERE = os.path.dirname(os.path.abspath(__file__))


def best(fn, reps):
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter_ns()
        fn()
        ts.append(time.perf_counter_ns() - t0)
    return min(ts), statistics.median(ts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus-dir", default=os.path.join(HERE, "..", "..", "build", "bench", "corpora"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size", default="in-llc")
    a = ap.parse_args()
    gc.disable()
    jobs = []
    for name in ("ascii", "mixed", "hanzi"):
        base = os.path.join(a.corpus_dir, f"{name}-{a.size}")
        with open(base + ".ucs4be", "rb") as f:
            text = f.read().decode("utf-32-be")
        with open(base + ".hz", "rb") as f:
            hz = f.read()
        # The corpus's HZ is the module's own output; the two gb2312 tables
        # differ at two symbols, so CPython is checked by length.
        assert text.encode("icvhz-hz", "replace") == hz, name
        assert len(hz.decode("icvhz-hz")) == len(hz.decode("hz")) == len(text), name
        for codec in ("icvhz-hz", "hz"):
            jobs.append((name, "encode", codec, lambda t=text, c=codec: t.encode(c, "replace"), len(text)))
            jobs.append((name, "decode", codec, lambda h=hz, c=codec: h.decode(c), len(text)))
    small = "中文编码 text 示例~ok"[:16]
    small_hz = small.encode("hz")
    n_small = 20000
    for codec in ("icvhz-hz", "hz"):
        def enc_small(c=codec):
            for _ in range(n_small):
                small.encode(c)

        def dec_small(c=codec):
            for _ in range(n_small):
                small_hz.decode(c)
        jobs.append(("16-char", "encode", codec, enc_small, n_small))
        jobs.append(("16-char", "decode", codec, dec_small, n_small))

    results = {}
    rnd = random.Random(1)
    for _ in range(a.rounds):
        order = list(jobs)
        rnd.shuffle(order)
        for name, direction, codec, fn, n in order:
            t, _ = best(fn, 3)
            results.setdefault((name, direction, codec), []).append(t / n)
    print(f"CPython {sys.version.split()[0]} ({sys.executable}), {a.rounds} rounds, min of 3 per round; "
          f"ns per character (16-char: ns per call)")
    print(f"{'corpus':8} {'dir':7} {'icvhz-hz':>10} {'hz':>10} {'speed-up':>9}")
    for name in ("ascii", "mixed", "hanzi", "16-char"):
        for direction in ("encode", "decode"):
            ours = min(results[(name, direction, "icvhz-hz")])
            theirs = min(results[(name, direction, "hz")])
            print(f"{name:8} {direction:7} {ours:10.2f} {theirs:10.2f} {theirs / ours:8.2f}x")


if __name__ == "__main__":
    main()
