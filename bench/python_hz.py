#!/usr/bin/env python3
"""CPython's "hz" codec on the corpora that icv_bench wrote.

Each NAME-SIZE.ucs4be is decoded to str first (not timed); then
str.encode("hz", "replace") and bytes.decode("hz") of NAME-SIZE.hz (our
module's output, the same bytes every HZ decoder in icv_bench reads) are
timed.  Characters GB2312 lacks are encoded as "?" (errors="replace"), as
the module does.

    python_hz.py --serve [--corpus-dir DIR]
        what icv_bench runs: loads every corpus, prints "ready VERSION", then
        answers each request line "fwd STEM" or "rev STEM" with
        "NANOSECONDS OUTPUT_LENGTH" for one timed call, so that CPython takes
        its turn in icv_bench's interleaved repetitions.
    python_hz.py [--corpus-dir DIR] [--repeat N] [--json FILE]
        on its own, by hand: min and median of N calls each.
"""

import argparse
import gc
import json
import os
import statistics
import sys
import time

CORPORA = ("ascii", "mixed", "hanzi", "lacking")
SIZES = ("in-llc", "over-llc")
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "build", "bench", "corpora")


def load(corpus_dir):
    """{stem: (str, hz bytes)} for every corpus present."""
    out = {}
    for name in CORPORA:
        for size in SIZES:
            stem = f"{name}-{size}"
            base = os.path.join(corpus_dir, stem)
            try:
                with open(base + ".ucs4be", "rb") as f:
                    text = f.read().decode("utf-32-be")
                with open(base + ".hz", "rb") as f:
                    hz = f.read()
            except FileNotFoundError:
                continue
            decoded = hz.decode("hz")
            if len(decoded) != len(text):
                sys.exit(f"python_hz: {stem}: decoding our HZ gives {len(decoded)} characters for {len(text)}")
            out[stem] = (text, hz)
    if not out:
        sys.exit(f"python_hz: no corpora in {corpus_dir} (run icv_bench first)")
    return out


def timed(corpora, direction, stem):
    text, hz = corpora[stem]
    if direction == "fwd":
        t0 = time.perf_counter_ns()
        out = text.encode("hz", "replace")
        t = time.perf_counter_ns() - t0
        return t, len(out)
    t0 = time.perf_counter_ns()
    out = hz.decode("hz")
    t = time.perf_counter_ns() - t0
    return t, len(out) * 4


def serve(corpora):
    gc.disable()  # nothing cyclic is made; a collection would land in a figure
    print("ready CPython " + sys.version.split()[0], flush=True)
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 2 or parts[0] not in ("fwd", "rev") or parts[1] not in corpora:
            print("error", flush=True)
            continue
        ns, n = timed(corpora, parts[0], parts[1])
        print(ns, n, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus-dir", default=DEFAULT_DIR)
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", help="write the results here as well")
    args = ap.parse_args()
    corpora = load(args.corpus_dir)
    if args.serve:
        serve(corpora)
        return

    gc.disable()
    results = []
    for stem, (text, hz) in corpora.items():
        for direction in ("fwd", "rev"):
            times = [timed(corpora, direction, stem)[0] for _ in range(args.repeat)]
            results.append({"corpus": stem, "direction": direction, "impl": "cpython",
                            "min_ns": min(times), "median_ns": statistics.median(times),
                            "in_bytes": 4 * len(text) if direction == "fwd" else len(hz), "chars": len(text)})
    print(f"{'corpus':18} {'dir':3} {'min ns/char':>11} {'median':>8}   "
          f"(CPython {sys.version.split()[0]}, {args.repeat} calls each)")
    for r in results:
        print(f"{r['corpus']:18} {r['direction']:3} {r['min_ns'] / r['chars']:11.2f} "
              f"{r['median_ns'] / r['chars']:8.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"python": sys.version.split()[0], "repeat": args.repeat, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
