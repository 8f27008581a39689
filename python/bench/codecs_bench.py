#!/usr/bin/env python3
"""text.encode("icvhz-hz") and data.decode("icvhz-hz") against CPython's
"hz", in one process, interleaved in shuffled rounds, on the in-cache
corpora icv_bench makes (build/bench/corpora: ascii, mixed, hanzi), and
the per-call cost on a 16-character string.  Characters GB2312 lacks are
written as "?" by both (errors="replace").  Both decoders read the HZ our
encoder writes, checked first to decode to the same number of characters.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/codecs_bench.py [--corpus-dir DIR] [--rounds N]
"""
import argparse
import gc
import os
import random
import sys
import time

import icvhz  # noqa: F401  (registers the codecs)

HERE = os.path.dirname(os.path.abspath(__file__))
# Short strings the way programs meet them: a header, a line of a log.
SMALL = "中文编码 text 示例~ok"[:16]


def best(fn, reps):
    t = None
    for _ in range(reps):
        t0 = time.perf_counter_ns()
        fn()
        d = time.perf_counter_ns() - t0
        t = d if t is None else min(t, d)
    return t


def load(corpus_dir, size):
    out = []
    for name in ("ascii", "mixed", "hanzi"):
        path = os.path.join(corpus_dir, f"{name}-{size}.ucs4be")
        if not os.path.exists(path):
            sys.exit(f"codecs_bench: no {path} (run build/bench/icv_bench once to make the corpora)")
        with open(path, "rb") as f:
            text = f.read().decode("utf-32-be")
        hz = text.encode("icvhz-hz", "replace")
        # The two GB2312 tables differ at a few symbols, so CPython is
        # checked by length.
        assert len(hz.decode("icvhz-hz")) == len(hz.decode("hz")) == len(text), name
        out.append((name, text, hz))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus-dir", default=os.path.join(HERE, "..", "..", "build", "bench", "corpora"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--size", default="in-llc")
    ap.add_argument("--calls", type=int, default=20000, help="16-character calls per timing")
    a = ap.parse_args()
    jobs = []
    for name, text, hz in load(a.corpus_dir, a.size):
        for codec in ("icvhz-hz", "hz"):
            jobs.append((name, "encode", codec, lambda t=text, c=codec: t.encode(c, "replace"), len(text)))
            jobs.append((name, "decode", codec, lambda h=hz, c=codec: h.decode(c), len(text)))
    small_hz = SMALL.encode("hz")
    assert small_hz == SMALL.encode("icvhz-hz") and small_hz.decode("icvhz-hz") == SMALL
    rng = range(a.calls)
    for codec in ("icvhz-hz", "hz"):
        def enc_small(c=codec):
            for _ in rng:
                SMALL.encode(c)

        def dec_small(c=codec):
            for _ in rng:
                small_hz.decode(c)
        jobs.append(("16-char", "encode", codec, enc_small, a.calls))
        jobs.append(("16-char", "decode", codec, dec_small, a.calls))

    gc.disable()
    results = {}
    rnd = random.Random(1)
    for _ in range(a.rounds):
        order = list(jobs)
        rnd.shuffle(order)
        for name, direction, codec, fn, n in order:
            results.setdefault((name, direction, codec), []).append(best(fn, 3) / n)
    print(f"CPython {sys.version.split()[0]} ({sys.executable}), {a.rounds} rounds, min of 3 per round; "
          f"ns per character (16-char: ns per call)")
    print(f"{'corpus':8} {'dir':7} {'icvhz-hz':>10} {'hz':>10} {'hz/ours':>9}")
    for name in ("ascii", "mixed", "hanzi", "16-char"):
        for direction in ("encode", "decode"):
            ours = min(results[(name, direction, "icvhz-hz")])
            theirs = min(results[(name, direction, "hz")])
            print(f"{name:8} {direction:7} {ours:10.2f} {theirs:10.2f} {theirs / ours:8.2f}x")


if __name__ == "__main__":
    main()
