#!/usr/bin/env python3
"""CPython's "hz" codec on the corpora that icv_bench wrote.

Each NAME.ucs4be is decoded to str first (not timed); then str.encode("hz")
and bytes.decode("hz") of NAME.hz (our module's output, the same bytes every
HZ decoder in icv_bench reads) are timed, best of --repeat runs.  Characters
GB2312 lacks are encoded as "?" (errors="replace"), as the module does.

    python_hz.py [--corpus-dir DIR] [--repeat N] [--json FILE]
"""

import argparse
import gc
import json
import os
import sys
import time

CORPORA = ("chinese", "ascii", "hanzi", "lacking")
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "build", "bench", "corpora")


def best_of(repeat, fn):
    best = None
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter_ns()
            out = fn()
            t = time.perf_counter_ns() - t0
            best = t if best is None else min(best, t)
    finally:
        gc.enable()
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus-dir", default=DEFAULT_DIR)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", help="write the results here as well")
    args = ap.parse_args()

    results = []
    for name in CORPORA:
        base = os.path.join(args.corpus_dir, name)
        try:
            with open(base + ".ucs4be", "rb") as f:
                ucs4 = f.read()
            with open(base + ".hz", "rb") as f:
                hz = f.read()
        except FileNotFoundError:
            print(f"python_hz: no corpus {name} in {args.corpus_dir} (run icv_bench first)", file=sys.stderr)
            continue
        text = ucs4.decode("utf-32-be")
        chars = len(text)

        t_enc, encoded = best_of(args.repeat, lambda: text.encode("hz", "replace"))
        t_dec, decoded = best_of(args.repeat, lambda: hz.decode("hz"))
        if len(decoded) != chars:
            sys.exit(f"python_hz: {name}: decoding our HZ gives {len(decoded)} characters for {chars}")
        for direction, ns, in_bytes in (("fwd", t_enc, len(ucs4)), ("rev", t_dec, len(hz))):
            results.append({"corpus": name, "direction": direction, "impl": "cpython",
                            "real_time_ns": ns, "in_bytes": in_bytes, "chars": chars,
                            "out_bytes": len(encoded) if direction == "fwd" else len(decoded) * 4})

    print(f"{'corpus':8} {'dir':3} {'MB/s':>9} {'ns/char':>8}   (CPython {sys.version.split()[0]}, best of {args.repeat})")
    for r in results:
        mbs = r["in_bytes"] / r["real_time_ns"] * 1e3
        print(f"{r['corpus']:8} {r['direction']:3} {mbs:9.1f} {r['real_time_ns'] / r['chars']:8.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"python": sys.version.split()[0], "repeat": args.repeat, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
