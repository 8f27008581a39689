#!/usr/bin/env python3
"""Prints one table from icv_bench's JSON (--benchmark_format=json, with
repetitions) and python_hz.py's JSON: per corpus and direction, MB/s of input,
ns per character and how many times faster ours is than each peer; then the
one-shot figures.  The best repetition (least real time) of each benchmark
counts.

    report.py ICV_BENCH.json [PYTHON.json]
"""

import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
CORPORA = ("chinese", "ascii", "hanzi", "lacking")
IMPLS = ("ours", "cpython", "icu", "icu_utf16", "glibc", "memcpy")
# What each implementation reads, by direction; MB/s counts those bytes.
INPUT = {
    "fwd": {"ours": "UCS-4BE", "cpython": "str*", "icu": "UCS-4BE", "icu_utf16": "UTF-16*",
            "glibc": "UCS-4BE", "memcpy": "UCS-4BE"},
    "rev": {"ours": "HZ", "cpython": "HZ", "icu": "HZ", "icu_utf16": "HZ", "glibc": "EUC-CN",
            "memcpy": "HZ"},
}
DESCRIPTION = {
    "ours": "our module via dlopen'ed _icv_iconv",
    "cpython": "CPython codec 'hz' (python_hz.py)",
    "icu": "ICU ucnv_convertEx, UTF-32BE <-> HZ via its UTF-16 pivot",
    "icu_utf16": "ICU HZ converter alone, UTF-16 prepared untimed",
    "glibc": "C library iconv, UCS-4BE -> GB2312//TRANSLIT (EUC-CN) and GB2312 -> UCS-4BE",
    "memcpy": "memcpy of the input through the 64 KiB buffer",
}


def best_runs(doc):
    best = {}
    for b in doc["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if b.get("error_occurred"):
            best.setdefault(name, None)
            continue
        ns = b["real_time"] * UNIT_NS[b["time_unit"]]
        cur = best.get(name)
        if cur is None or ns < cur["ns"]:
            best[name] = {"ns": ns, "in_bytes": b.get("in_bytes"), "chars": b.get("chars"),
                          "reps": b.get("repetitions", 1)}
    return best


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        doc = json.load(f)
    best = best_runs(doc)
    ctx = doc.get("context", {})
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            py = json.load(f)
        for r in py["results"]:
            best[f"{r['direction']}/{r['corpus']}/cpython"] = {
                "ns": r["real_time_ns"], "in_bytes": r["in_bytes"], "chars": r["chars"], "reps": py["repeat"]}
        ctx["python"] = py["python"]

    reps = max((v["reps"] for v in best.values() if v), default=1)
    print(f"icvhz throughput, best of {reps} (host: {ctx.get('num_cpus', '?')} CPUs, "
          f"{ctx.get('mhz_per_cpu', '?')} MHz; CPython {ctx.get('python', 'not run')})")
    print("MB/s = 10^6 bytes of the input named in column 'reads' per second; "
          "ours/x = x's time / our time (>1: ours is faster)")
    header = f"{'corpus':8} {'dir':3} {'impl':10} {'reads':8} {'MB/s':>9} {'ns/char':>9} {'ours/x':>8}"
    print(header)
    print("-" * len(header))
    for corpus in CORPORA:
        first = True
        for d in ("fwd", "rev"):
            ours = best.get(f"{d}/{corpus}/ours")
            for impl in IMPLS:
                r = best.get(f"{d}/{corpus}/{impl}", "missing")
                if r == "missing":
                    continue
                label = corpus if first else ""
                first = False
                if r is None:
                    print(f"{label:8} {d:3} {impl:10} {INPUT[d][impl]:8} {'error':>9}")
                    continue
                mbs = r["in_bytes"] / r["ns"] * 1e3
                per_char = r["ns"] / r["chars"]
                ratio = f"{r['ns'] / ours['ns']:8.3f}" if ours else f"{'-':>8}"
                print(f"{label:8} {d:3} {impl:10} {INPUT[d][impl]:8} {mbs:9.1f} {per_char:9.2f} {ratio}")
        print()
    print("corpora:")
    for corpus in CORPORA:
        key = f"corpus.{corpus}"
        if f"{key}.chars" in ctx:
            share = float(ctx[f"{key}.hanzi_share"]) * 100
            print(f"  {corpus:8} {int(ctx[f'{key}.chars']):>9} chars, {share:5.1f}% hanzi, "
                  f"{int(ctx[f'{key}.replaced'])} replaced by '?' in ours; {ctx[f'{key}.origin']}")
    print("implementations:")
    for impl in IMPLS:
        print(f"  {impl:10} {DESCRIPTION[impl]}")
    print("  * CPython encodes a str decoded from the UCS-4BE bytes untimed, icu_utf16 UTF-16 converted "
          "untimed; their MB/s still counts the UCS-4BE bytes")
    print("  HZ decoders all read our module's HZ output; glibc decodes its own EUC-CN output")

    oneshot = sorted(k for k in best if k.startswith("oneshot/"))
    if oneshot:
        print()
        print(f"one-shot calls, best of {reps}: 16 characters \"abc 中文字符 test 12\"")
        print(f"{'benchmark':48} {'ns/call':>10}")
        for k in oneshot:
            r = best[k]
            ns = "error" if r is None else f"{r['ns']:.0f}"
            print(f"{k.removeprefix('oneshot/'):48} {ns:>10}")
        if "oneshot.build_tree_translit" in ctx:
            print(f"  build_tree: the build tree's module; its library {ctx['oneshot.build_tree_translit']}")
        print("  translit_present: bench's stub library, loaded and unloaded at every open; "
              "_pinned: the host keeps it loaded")


if __name__ == "__main__":
    main()
