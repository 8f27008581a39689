#!/usr/bin/env python3
"""Prints the tables of one bench/run.sh run: throughput per corpus, size and
direction (min and median of the repetitions, ns per character, and how many
times faster ours is than each peer), the one-shot calls, the end-to-end
programs, and the goals with their figures, met or not.  With --page it
also writes them as the documentation's benchmark page, naming COMMAND as
the run that made them.

    report.py ICV_BENCH.json [--endtoend FILE] [--alloc FILE] [--machine FILE]
              [--page FILE [--command COMMAND]]
"""

import argparse
import contextlib
import io
import json
import os
import re
import statistics

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
CORPORA = ("ascii", "mixed", "hanzi", "lacking")
SIZES = ("in-llc", "over-llc")
DIRS = ("fwd", "rev", "u8fwd", "u8rev")
WIDTHS = ("avx512bw", "avx2")
# The order of the rows; any other implementation follows them.
IMPLS = ("ours", "ours@avx512bw", "ours@avx2", "ours_mem", "base", "base@avx512bw", "base@avx2",
         "floor_gather@avx512bw", "floor_gather@avx2", "floor_fused@avx512bw", "floor_fused@avx2",
         "read_pass", "write_fill_mem", "memcpy", "glibc", "icu", "icu_utf16", "cpython")
INPUT = {
    "fwd": {"cpython": "str*", "icu_utf16": "UTF-16*", "memcpy": "UCS-4BE"},
    "rev": {"glibc": "EUC-CN", "memcpy": "UCS-4BE", "write_fill_mem": "HZ"},
    "u8fwd": {},
    "u8rev": {"glibc": "EUC-CN"},
}
DEFAULT_INPUT = {"fwd": "UCS-4BE", "rev": "HZ", "u8fwd": "UTF-8", "u8rev": "HZ"}
DESCRIPTION = {
    "ours": "our module via dlopen'ed _icv_iconv, as a host drives it, at the widest tier the processor runs",
    "ours@W": "the build tree's test module forced to tier W (tests/direct/at-width, icv_test_set_width)",
    "ours_mem": "ours writing into one buffer of the whole output's size (to memory when over the cache)",
    "base": "the same modules of the baseline build tree (--icv_baseline), and base@W at a forced tier",
    "floor_gather@W": "hanzi: a bare gather loop of width W, UCS-4BE -> pairs or pairs -> UCS-4BE, no checks",
    "floor_fused@W": "hanzi: three-byte UTF-8 checked, decoded, gathered, narrowed to pairs; back: pairs checked, "
                     "gathered, written as UTF-8; width W (the least a conversion of pure hanzi can do)",
    "read_pass": "ascii fwd: the UCS-4 input read once, nothing written",
    "write_fill_mem": "ascii rev: the UCS-4 output written once, to memory",
    "memcpy": "memcpy of the UCS-4 bytes through the 64 KiB buffer, both directions",
    "glibc": "C library iconv, UCS-4BE or UTF-8 -> GB2312//TRANSLIT (EUC-CN) and GB2312 -> UCS-4BE or UTF-8",
    "icu": "ICU ucnv_convertEx, UTF-32BE <-> HZ through its UTF-16 pivot",
    "icu_utf16": "ICU's HZ converter alone on UTF-16 (made untimed)",
    "cpython": "CPython's 'hz' codec, timed in a python_hz.py child in the same interleaved repetitions",
}
SUFFIX = re.compile(r"/(min_time:[^/]*|real_time|manual_time|threads:[0-9]+)")


def collect(doc):
    """{name: {"times": [ns per repetition], "in_bytes", "chars"} or None on error}."""
    runs = {}
    for b in doc["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = SUFFIX.sub("", b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            runs[name] = None
            continue
        r = runs.setdefault(name, {"times": [], "in_bytes": b.get("in_bytes"), "chars": b.get("chars")})
        if r is not None:
            # With threads the time is the wall time over all threads'
            # iterations; a call on one thread takes that many times longer.
            r["times"].append(b["real_time"] * UNIT_NS[b["time_unit"]] * b.get("threads", 1))
    for r in runs.values():
        if r:
            r["min"] = min(r["times"])
            r["median"] = statistics.median(r["times"])
    return runs


def best_icu(runs, d, key):
    forms = [runs.get(f"{d}/{key}/{i}") for i in ("icu", "icu_utf16")]
    forms = [(f["min"], f["median"], n) for f, n in zip(forms, ("icu", "icu_utf16")) if f]
    return min(forms) if forms else None


PAGE_HEAD = """# Benchmarks

Written by `bench/run.sh` (through `bench/report.py --page`) at the end of
each run: the tables below are that run's output, unedited, on the
processor they name. The run: `{command}`{date}.

What each row runs, and why some goals fall short:
[bench/README.md](../bench/README.md). On a machine shared with other work
figures move between runs; the goals at the end are judged on this run as
it is.

"""


def write_page(path, text, command, date=None):
    """The benchmark page: the head, then the report as one block."""
    page = PAGE_HEAD.format(command=command, date=f", {date[:10]}" if date else "")
    page += "```\n" + text.rstrip("\n") + "\n```\n"
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--endtoend")
    ap.add_argument("--alloc")
    ap.add_argument("--machine")
    ap.add_argument("--page", help="also write the report as this Markdown page")
    ap.add_argument("--command", default="bash bench/run.sh", help="the run named on the page")
    args = ap.parse_args()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        date = report(args)
    print(out.getvalue(), end="")
    if args.page:
        write_page(args.page, out.getvalue(), args.command, date)


def report(args):
    """Prints the report; returns the date of the run where the results name it."""
    with open(args.bench) as f:
        doc = json.load(f)
    ctx = doc.get("context", {})
    runs = collect(doc)
    reps = max((len(r["times"]) for r in runs.values() if r), default=0)

    print(f"processor: {ctx.get('processor', '?')}, {ctx.get('num_cpus', '?')} CPUs, "
          f"{ctx.get('mhz_per_cpu', '?')} MHz; last-level cache: {ctx.get('llc', '?')}; "
          f"widest kernel tier it runs: {ctx.get('tier', '?')}")
    if args.machine:
        with open(args.machine) as f:
            for line in f:
                print(line.rstrip())
    print(f"{ctx.get('python', 'CPython not run')}; {reps} repetitions, interleaved at random; "
          "min and median of them")
    print()
    print("throughput: ns/char = time per character; MB/s = 10^6 bytes of the input named under "
          "'reads' per second (min time); ours/x = x's time over ours (>1: ours is faster)")
    print("directions: fwd UCS-4BE -> HZ, rev HZ -> UCS-4BE, u8fwd UTF-8 -> HZ, u8rev HZ -> UTF-8")
    header = (f"{'corpus':16} {'dir':5} {'impl':28} {'reads':8} {'MB/s':>9} {'ns/char':>8} {'median':>8} "
              f"{'ours/x':>7} {'median':>7}")
    print(header)
    print("-" * len(header))
    seen = sorted({k.split("/")[3] for k in runs if k.split("/")[0] in DIRS},
                  key=lambda i: (IMPLS.index(i) if i in IMPLS else len(IMPLS), i))
    for corpus in CORPORA:
        for size in SIZES:
            key = f"{corpus}/{size}"
            if not any(f"{d}/{key}/{i}" in runs for d in DIRS for i in seen):
                continue
            first = True
            for d in DIRS:
                ours = runs.get(f"{d}/{key}/ours")
                for impl in seen:
                    name = f"{d}/{key}/{impl}"
                    if name not in runs:
                        continue
                    r = runs[name]
                    label = key if first else ""
                    first = False
                    reads = INPUT[d].get(impl, DEFAULT_INPUT[d])
                    if r is None:
                        print(f"{label:16} {d:5} {impl:28} {reads:8} {'error':>9}")
                        continue
                    mbs = r["in_bytes"] / r["min"] * 1e3
                    ratio = (f"{r['min'] / ours['min']:7.2f} {r['median'] / ours['median']:7.2f}"
                             if ours else f"{'-':>7} {'-':>7}")
                    print(f"{label:16} {d:5} {impl:28} {reads:8} {mbs:9.1f} {r['min'] / r['chars']:8.2f} "
                          f"{r['median'] / r['chars']:8.2f} {ratio}")
            print()
    if any(k.split("/")[-1].startswith("base") for k in runs):
        print("before and after: base/ours = the baseline's min time over ours at the same tier (>1: faster now)")
        for corpus in CORPORA:
            for size in SIZES:
                for d in DIRS:
                    cells = []
                    for tier in ("", "@avx512bw", "@avx2"):
                        o, b = runs.get(f"{d}/{corpus}/{size}/ours{tier}"), runs.get(f"{d}/{corpus}/{size}/base{tier}")
                        if o and b:
                            cells.append(f"{'widest' if not tier else tier[1:]}: {b['min'] / b['chars']:.2f} -> "
                                         f"{o['min'] / o['chars']:.2f} ns/char ({b['min'] / o['min']:.2f}x)")
                    if cells:
                        print(f"  {corpus + '/' + size:16} {d:5} " + "; ".join(cells))
        print()
    print("corpora:")
    for corpus in CORPORA:
        for size in SIZES:
            k = f"corpus.{corpus}/{size}"
            if f"{k}.chars" in ctx:
                chars = int(ctx[f"{k}.chars"])
                print(f"  {corpus + '/' + size:16} {chars:>9} chars = {chars * 4 / 2**20:6.1f} MiB UCS-4, "
                      f"HZ {int(ctx.get(k + '.hz_bytes', 0)) / 2**20:6.1f} MiB, "
                      f"{float(ctx[k + '.hanzi_share']) * 100:5.1f}% hanzi, "
                      f"{int(ctx[k + '.replaced'])} written as '?' by ours")
        k = f"corpus.{corpus}/{SIZES[0]}.origin"
        if k in ctx:
            print(f"  {'':16} {ctx[k]}")
    print("  in-llc: a sixteenth of the last-level cache in characters; over-llc: twice the cache in "
          "characters, so even its HZ does not fit")
    print("implementations:")
    for impl, text in DESCRIPTION.items():
        print(f"  {impl:22} {text}")
    print("  * CPython encodes a str and icu_utf16 UTF-16, both made untimed from the UCS-4BE bytes; "
          "their MB/s still counts UCS-4BE bytes. Every HZ decoder reads our HZ; glibc decodes its own EUC-CN.")

    oneshot = sorted(k for k in runs if k.startswith("oneshot/"))
    if oneshot:
        print()
        print('one-shot calls: 16 characters "abc 中文字符 test 12"')
        print(f"{'benchmark':48} {'ns min':>10} {'median':>10}")
        for k in oneshot:
            r = runs[k]
            cells = f"{'error':>10}" if r is None else f"{r['min']:10.0f} {r['median']:10.0f}"
            print(f"{k.removeprefix('oneshot/'):48} {cells}")
        print("  8threads: eight threads calling at once, each free to run on any CPU; the time of one pair on one "
              "thread")
        print(f"  real_library: the build tree's module with the real transliteration library "
              f"({ctx.get('oneshot.real_library', '?')}), opened at every open and closed at every close (the module holds a reference of its own);")
        print("  _pinned: the host keeps that library loaded; translit_absent: a module pointed at a "
              "library that does not exist")

    e2e = None
    if args.endtoend:
        with open(args.endtoend) as f:
            e2e = json.load(f)
        print()
        lack = e2e.get("lacking", {})
        print(f"end to end: {e2e['utf8_bytes'] / 1e6:.1f} MB of UTF-8, {e2e['copies']} copies of the mixed "
              f"source without {e2e['dropped_chars']} characters ({lack.get('glibc', '?')} that the C library's "
              f"GB2312 lacks, and {' '.join('U+%04X' % ord(c) for c in lack.get('ours_not_glibc', '')) or 'none'} "
              f"that only ours lacks); {e2e['rounds']} interleaved rounds")
        print(f"{'program':40} {'reads':12} {'wall min':>9} {'median':>8} {'cpu min':>8} {'peak RSS':>10}")
        for r in e2e["results"]:
            print(f"{r['case']:40} {r['input']:12} {r['wall_min']:8.3f}s {r['wall_median']:7.3f}s "
                  f"{r['cpu_min']:7.3f}s {r['peak_rss_kib_max'] / 1024:6.1f} MiB")
        for k, v in e2e["checks"].items():
            print(f"  checked before timing: {k}: {'yes' if v else 'no'}")
        by = {r["case"]: r for r in e2e["results"]}
        split = bridge_split(by)
        if split:
            print("  the bridge from UTF-8 is the C library's UTF-8 reading into its internal form, then the bridge; the "
                  "C library's GB2312 run shares that first step, timed alone as 'iconv UTF-8 -> WCHAR_T'")
            for what, k in (("wall", "wall_min"), ("cpu", "cpu_min")):
                x = split[k]
                print(f"  {what:4} min: shared step {x['shared']:.3f}s = {100 * x['shared'] / x['bridge']:.0f}% of the "
                      f"bridge run, {100 * x['shared'] / x['peer']:.0f}% of the C library's; own parts: bridge "
                      f"{x['bridge_own']:.3f}s, C library's GB2312 {x['peer_own']:.3f}s "
                      f"({x['peer_own'] / x['bridge_own']:.2f}x)" if x['bridge_own'] > 0 else
                      f"  {what:4} min: shared step {x['shared']:.3f}s, not less than the bridge run")
        for ours_case in ("icvconv UTF-8 -> HZ-GB2312", "icvconv HZ-GB2312 -> UTF-8", "bridge: iconv UTF-8 -> HZ-GB2312"):
            base = by.get("baseline " + ours_case.replace("bridge: iconv", "bridge:"))
            if base and ours_case in by:
                o = by[ours_case]
                print(f"  before and after: {ours_case}: baseline {base['wall_min']:.3f}s -> {o['wall_min']:.3f}s wall "
                      f"({base['wall_min'] / o['wall_min']:.2f}x), cpu {base['cpu_min']:.3f}s -> {o['cpu_min']:.3f}s "
                      f"({base['cpu_min'] / o['cpu_min']:.2f}x)")

    alloc = None
    if args.alloc:
        with open(args.alloc) as f:
            alloc = json.load(f)
        print()
        print(f"allocations while converting every corpus ({alloc['corpora']} of them) through each module:")
        for m in alloc["modules"]:
            print(f"  {m['pair']:20} {m['conversions']:3} conversions, {m['in_bytes'] / 1e6:9.1f} MB in, "
                  f"{m['allocations']} allocations")

    goals(runs, e2e, alloc, ctx.get("tier", "?"))
    return ctx.get("date")


def bridge_split(by):
    """The bridge's run from UTF-8 and the C library's GB2312 run, each less
    the step both begin with: {"wall_min"|"cpu_min": {...}}, or None."""
    b, p = by.get("bridge: iconv UTF-8 -> HZ-GB2312"), by.get("iconv UTF-8 -> GB2312")
    sh = by.get("iconv UTF-8 -> WCHAR_T (shared step)")
    if not (b and p and sh):
        return None
    return {k: {"bridge": b[k], "peer": p[k], "shared": sh[k], "bridge_own": b[k] - sh[k], "peer_own": p[k] - sh[k]}
            for k in ("wall_min", "cpu_min")}


def goals(runs, e2e, alloc, machine_tier="?"):
    rows = []

    def add(goal, case, figure, target, met):
        rows.append((goal, case, figure, target, "met" if met else "NOT MET"))

    def time(name):
        r = runs.get(name)
        return r["min"] if r else None

    def ratio_row(goal, case, num, den, target, ok):
        a, b = time(num), time(den)
        if a and b:
            add(goal, case, f"{a / b:.3f}x", target, ok(a / b))

    for size in SIZES:
        for d, limit in (("fwd", 1.25), ("rev", 1.0)):
            ratio_row("ascii: ours/memcpy time", f"{d} {size}", f"{d}/ascii/{size}/ours", f"{d}/ascii/{size}/memcpy",
                      f"<= {limit}x", lambda r, limit=limit: r <= limit)
    for size in SIZES:
        ratio_row("ascii: ours to memory/read-only pass", f"fwd {size}", f"fwd/ascii/{size}/ours_mem",
                  f"fwd/ascii/{size}/read_pass", "<= 1.5x", lambda r: r <= 1.5)
        ratio_row("ascii: ours to memory/write-only fill", f"rev {size}", f"rev/ascii/{size}/ours_mem",
                  f"rev/ascii/{size}/write_fill_mem", "<= 1.5x", lambda r: r <= 1.5)
    for corpus, need in (("mixed", {"": 2.5, "@avx512bw": 2.5, "@avx2": 2.5}),
                         ("hanzi", {"": 5.0, "@avx512bw": 5.0, "@avx2": 3.0})):
        for tier, n in need.items():
            for size in SIZES:
                for d in ("fwd", "rev"):
                    ratio_row(f"{corpus}: C library/ours{tier}", f"{d} {size}", f"{d}/{corpus}/{size}/glibc",
                              f"{d}/{corpus}/{size}/ours{tier}", f">= {n}x", lambda r, n=n: r >= n)
    for size in SIZES:
        for d in ("fwd", "rev"):
            ratio_row("mixed: AVX2/AVX-512 time", f"{d} {size}", f"{d}/mixed/{size}/ours@avx2",
                      f"{d}/mixed/{size}/ours@avx512bw", "<= 1.5x", lambda r: r <= 1.5)
    for w in WIDTHS:
        for size in SIZES:
            for d in ("fwd", "rev"):
                ratio_row(f"hanzi: ours@{w}/bare gather", f"{d} {size}", f"{d}/hanzi/{size}/ours@{w}",
                          f"{d}/hanzi/{size}/floor_gather@{w}", "<= 1.5x", lambda r: r <= 1.5)
            for d in ("u8fwd", "u8rev"):
                ratio_row(f"UTF-8 hanzi: ours@{w}/fused floor", f"{d} {size}", f"{d}/hanzi/{size}/ours@{w}",
                          f"{d}/hanzi/{size}/floor_fused@{w}", "<= 1.5x", lambda r: r <= 1.5)
    for corpus in CORPORA:
        for size in SIZES:
            for d in ("fwd", "rev"):
                ours = time(f"{d}/{corpus}/{size}/ours")
                cp = time(f"{d}/{corpus}/{size}/cpython")
                if ours and cp:
                    add("CPython hz/ours", f"{d} {corpus}/{size}", f"{cp / ours:.3f}x", ">= 3x", cp / ours >= 3)
    for corpus in CORPORA:
        for size in SIZES:
            for d in ("fwd", "rev"):
                ours = time(f"{d}/{corpus}/{size}/ours")
                icu = best_icu(runs, d, f"{corpus}/{size}")
                if ours and icu:
                    add("ICU faster form/ours", f"{d} {corpus}/{size} ({icu[2]})", f"{icu[0] / ours:.3f}x",
                        ">= 2.5x", icu[0] / ours >= 2.5)
    if e2e:
        by = {r["case"]: r for r in e2e["results"]}
        for ours_case, peer_case, need, label in (
                ("icvconv UTF-8 -> HZ-GB2312", "iconv UTF-8 -> GB2312", 3.0, "icvconv UTF-8->HZ vs iconv ->GB2312"),
                ("icvconv HZ-GB2312 -> UTF-8", "iconv GB2312 -> UTF-8", 3.0, "icvconv HZ->UTF-8 vs iconv GB2312->"),
                ("bridge: iconv UTF-8 -> HZ-GB2312", "iconv UTF-8 -> GB2312", 1.5,
                 "bridge UTF-8->HZ vs iconv ->GB2312")):
            o, p = by.get(ours_case), by.get(peer_case)
            if o and p:
                ratio = p["wall_min"] / o["wall_min"]
                add(label, f"{e2e['utf8_bytes'] / 1e6:.0f} MB, wall best of {o['runs']}", f"{ratio:.3f}x",
                    f">= {need}x", ratio >= need)
        split = bridge_split(by)
        if split and split["wall_min"]["bridge_own"] > 0:
            x = split["wall_min"]
            ratio = x["peer_own"] / x["bridge_own"]
            add("bridge's own part vs the C library's own GB2312 step (shared UTF-8 step taken off both)",
                f"{e2e['utf8_bytes'] / 1e6:.0f} MB, wall best of {by['iconv UTF-8 -> GB2312']['runs']}",
                f"{ratio:.3f}x", ">= 1.5x", ratio >= 1.5)
        peaks = [r["peak_rss_kib_max"] for c, r in by.items() if c.startswith("icvconv")]
        if peaks:
            add("icvconv peak memory", "max over both directions", f"{max(peaks) / 1024:.1f} MiB", "< 8 MiB",
                max(peaks) < 8 * 1024)
    if alloc:
        add("allocations during conversion", f"6 modules x {alloc['corpora']} corpora", str(alloc["total"]), "0",
            alloc["total"] == 0)
    for k, label in (("oneshot/iconvstr16/real_library", "_icv_iconvstr, 16 chars"),
                     ("oneshot/open_close/real_library", "_icv_open + _icv_close"),
                     ("oneshot/open_close_8threads/real_library", "_icv_open + _icv_close, 8 threads at once")):
        t = time(k)
        if t:
            add(f"one-shot, real library: {label}", "min", f"{t / 1000:.2f} us", "< 2 us", t < 2000)

    print()
    print(f"goals on this machine, whose widest kernel tier is {machine_tier} (plain 'ours' runs at {machine_tier}; ours@W is "
          "forced to W; ratios of min times; peers' time over ours unless said otherwise):")
    widths = [max(len(r[i]) for r in rows + [("goal", "case", "figure", "target", "")]) for i in range(5)]
    print("  ".join(h.ljust(w) for h, w in zip(("goal", "case", "figure", "target", ""), widths)))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    met = sum(r[4] == "met" for r in rows)
    print(f"{met} of {len(rows)} met")


if __name__ == "__main__":
    main()
