#!/usr/bin/env python3
"""The tool and the gconv bridge end to end, against the C library's iconv
program, on about 200 MB of real text.

The text is the mixed corpus's source (the zh_CN catalogues and manual
pages, cached by icv_bench as mixed-source.ucs4be) without the characters
the C library's GB2312 lacks, so that every program converts all of it; it
is repeated to the size in UTF-8, in a temporary directory.  Before timing,
each output is checked: back to UTF-8 it must be the input again.  Then the
programs run in interleaved rounds (shuffled with a fixed seed), output to
/dev/null, and each case reports min and median wall time, CPU time and
peak resident memory (GNU time's %M).

The bridge's run from UTF-8 is two steps, the C library's UTF-8 reading
into its internal form and then the bridge; the C library's own GB2312 run
shares the first.  That step alone (iconv -t WCHAR_T, which is the internal
form) is timed in the same rounds, so that the report can set the bridge's
own part (its time less the shared one) against the C library's own part.

--baseline BUILD adds another build tree's icvconv and bridge to the same
rounds, for a before and after from one run.

    endtoend.py BUILD_DIR CORPUS_DIR [--mb 200] [--rounds 5] [--json FILE]
                [--baseline BUILD]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


TIME = "/usr/bin/time"


def run(cmd, env, stdout=subprocess.DEVNULL):
    """(wall s, cpu s, peak RSS KiB, exit status, stderr) of one program.

    The peak comes from GNU time, which forks the program from its own small
    image: the maximum resident size that a child reports carries over from
    the process it was forked from, and this one is a Python interpreter."""
    with tempfile.NamedTemporaryFile() as mem, tempfile.TemporaryFile() as errf:
        t0 = time.perf_counter()
        p = subprocess.Popen([TIME, "-q", "-f", "%M", "-o", mem.name] + cmd, env=env, stdout=stdout, stderr=errf)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        errf.seek(0)
        err = errf.read().decode(errors="replace")
        mem.seek(0)
        lines = mem.read().decode().split()
    rss = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    return wall, ru.ru_utime + ru.ru_stime, rss, p.returncode, err


def checked(cmd, env, out_path, ok_status=(0,)):
    with open(out_path, "wb") as f:
        wall, cpu, rss, status, err = run(cmd, env, stdout=f)
    if status not in ok_status:
        sys.exit(f"endtoend: {' '.join(cmd)} exited with {status}: {err.strip()[:500]}")
    return status


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("corpus_dir")
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json")
    ap.add_argument("--baseline", help="another build tree whose icvconv and bridge run in the same rounds")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    tool = os.path.join(build, "bin", "icvconv")
    gconv = os.path.join(build, "gconv")
    iconv = shutil.which("iconv")
    base_tool = base_gconv = None
    if args.baseline:
        base_build = os.path.abspath(args.baseline)
        base_tool = os.path.join(base_build, "bin", "icvconv")
        base_gconv = os.path.join(base_build, "gconv")
    for need in (tool, os.path.join(gconv, "HZ-GB2312.so"), TIME) + (
            (base_tool, os.path.join(base_gconv, "HZ-GB2312.so")) if args.baseline else ()):
        if not os.path.exists(need):
            sys.exit(f"endtoend: {need} is missing; build first")
    if not iconv:
        sys.exit("endtoend: no iconv program")
    plain = {k: v for k, v in os.environ.items() if k != "GCONV_PATH"}
    bridged = dict(plain, GCONV_PATH=gconv)

    with open(os.path.join(args.corpus_dir, "mixed-source.ucs4be"), "rb") as f:
        source = f.read().decode("utf-32-be")
    tmp = tempfile.mkdtemp(prefix="icv-endtoend-")
    try:
        raw = os.path.join(tmp, "source.utf8")
        with open(raw, "wb") as f:
            f.write(source.encode("utf-8"))
        # The characters the C library's GB2312 lacks are dropped (-c), so that
        # its programs convert every byte of what all programs get.
        gb = os.path.join(tmp, "source.gb2312")
        checked([iconv, "-c", "-f", "UTF-8", "-t", "GB2312", raw], plain, gb, ok_status=(0, 1))
        base = os.path.join(tmp, "base.utf8")
        checked([iconv, "-f", "GB2312", "-t", "UTF-8", gb], plain, base)
        # And those our GB2312 lacks where the C library maps them: read back,
        # they are "?" where the text is not.
        base_hz = os.path.join(tmp, "base.hz")
        checked([tool, "-s", "-f", "UTF-8", "-t", "HZ-GB2312", base], plain, base_hz, ok_status=(0, 1))
        checked([tool, "-f", "HZ-GB2312", "-t", "UTF-8", base_hz], plain, raw)
        with open(base, "rb") as f:
            base_text = f.read().decode("utf-8")
        with open(raw, "rb") as f:
            ours = f.read().decode("utf-8")
        if len(ours) != len(base_text):
            sys.exit("endtoend: icvconv's round trip of the text changes its length")
        ours_lack = {c for c, o in zip(base_text, ours) if c != o}
        base_bytes = "".join(c for c in base_text if c not in ours_lack).encode("utf-8")
        dropped = len(source) - len(base_bytes.decode("utf-8"))
        lacking = {"glibc": len(source) - len(base_text),
                   "ours_not_glibc": "".join(sorted(ours_lack))}
        copies = -(-args.mb * 1000 * 1000 // len(base_bytes))
        text = os.path.join(tmp, "text.utf8")
        with open(text, "wb") as f:
            for _ in range(copies):
                f.write(base_bytes)
        size = os.path.getsize(text)

        # Inputs of the way back, and the checks: every output read back must
        # be the text again.
        hz = os.path.join(tmp, "text.hz")
        euc = os.path.join(tmp, "text.gb2312")
        back = os.path.join(tmp, "back.utf8")
        checked([tool, "-f", "UTF-8", "-t", "HZ-GB2312", text], plain, hz)
        checked([iconv, "-f", "UTF-8", "-t", "GB2312", text], plain, euc)
        checks = {}
        checked([tool, "-f", "HZ-GB2312", "-t", "UTF-8", hz], plain, back)
        checks["icvconv HZ back to UTF-8 is the text"] = same_file(back, text)
        checked([iconv, "-f", "GB2312", "-t", "UTF-8", euc], plain, back)
        checks["iconv GB2312 back to UTF-8 is the text"] = same_file(back, text)
        bridge_hz = os.path.join(tmp, "bridge.hz")
        checked([iconv, "-f", "UTF-8", "-t", "HZ-GB2312", text], bridged, bridge_hz)
        checked([tool, "-f", "HZ-GB2312", "-t", "UTF-8", bridge_hz], plain, back)
        checks["bridge's HZ back to UTF-8 (icvconv) is the text"] = same_file(back, text)
        checks["bridge's HZ is icvconv's HZ"] = same_file(bridge_hz, hz)
        checked([iconv, "-f", "HZ-GB2312", "-t", "UTF-8", hz], bridged, back)
        checks["bridge HZ-GB2312 -> UTF-8 of icvconv's HZ is the text"] = same_file(back, text)
        if args.baseline:
            base_env = dict(plain, GCONV_PATH=base_gconv)
            checked([base_tool, "-f", "UTF-8", "-t", "HZ-GB2312", text], plain, bridge_hz)
            checks["baseline icvconv's HZ is icvconv's HZ"] = same_file(bridge_hz, hz)
            checked([base_tool, "-f", "HZ-GB2312", "-t", "UTF-8", hz], plain, back)
            checks["baseline icvconv HZ back to UTF-8 is the text"] = same_file(back, text)
            checked([iconv, "-f", "UTF-8", "-t", "HZ-GB2312", text], base_env, bridge_hz)
            checks["baseline bridge's HZ is icvconv's HZ"] = same_file(bridge_hz, hz)
        os.unlink(back)
        os.unlink(bridge_hz)
        failed = [k for k, v in checks.items() if not v and not k.endswith("HZ is icvconv's HZ")]
        if failed:
            sys.exit("endtoend: check failed: " + "; ".join(failed))

        cases = {
            "icvconv UTF-8 -> HZ-GB2312": ([tool, "-f", "UTF-8", "-t", "HZ-GB2312", text], plain, text),
            "iconv UTF-8 -> GB2312": ([iconv, "-f", "UTF-8", "-t", "GB2312", text], plain, text),
            "icvconv HZ-GB2312 -> UTF-8": ([tool, "-f", "HZ-GB2312", "-t", "UTF-8", hz], plain, hz),
            "iconv GB2312 -> UTF-8": ([iconv, "-f", "GB2312", "-t", "UTF-8", euc], plain, euc),
            "bridge: iconv UTF-8 -> HZ-GB2312": ([iconv, "-f", "UTF-8", "-t", "HZ-GB2312", text], bridged, text),
            "bridge: iconv HZ-GB2312 -> UTF-8": ([iconv, "-f", "HZ-GB2312", "-t", "UTF-8", hz], bridged, hz),
            # The step both iconv runs from UTF-8 begin with, alone.
            "iconv UTF-8 -> WCHAR_T (shared step)": ([iconv, "-f", "UTF-8", "-t", "WCHAR_T", text], plain, text),
        }
        if args.baseline:
            cases.update({
                "baseline icvconv UTF-8 -> HZ-GB2312": ([base_tool, "-f", "UTF-8", "-t", "HZ-GB2312", text], plain, text),
                "baseline icvconv HZ-GB2312 -> UTF-8": ([base_tool, "-f", "HZ-GB2312", "-t", "UTF-8", hz], plain, hz),
                "baseline bridge: UTF-8 -> HZ-GB2312": ([iconv, "-f", "UTF-8", "-t", "HZ-GB2312", text], base_env, text),
            })
        samples = {k: [] for k in cases}
        order = list(cases)
        rng = random.Random(0x1C7)
        for r in range(args.rounds + 1):  # the first round warms the page cache and is dropped
            rng.shuffle(order)
            for name in order:
                cmd, env, _ = cases[name]
                wall, cpu, rss, status, err = run(cmd, env)
                if status != 0:
                    sys.exit(f"endtoend: {name} exited with {status}: {err.strip()[:500]}")
                if r:
                    samples[name].append((wall, cpu, rss))
        results = []
        for name, s in samples.items():
            walls, cpus, rss = [x[0] for x in s], [x[1] for x in s], [x[2] for x in s]
            results.append({"case": name, "input": os.path.basename(cases[name][2]),
                            "in_bytes": os.path.getsize(cases[name][2]), "runs": len(s),
                            "wall_min": min(walls), "wall_median": statistics.median(walls),
                            "cpu_min": min(cpus), "cpu_median": statistics.median(cpus),
                            "peak_rss_kib_max": max(rss)})
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"end to end: {size / 1e6:.1f} MB of UTF-8 ({copies} copies of the mixed source, "
          f"{dropped} characters dropped: {lacking['glibc']} the C library's GB2312 lacks, and "
          f"{' '.join('U+%04X' % ord(c) for c in lacking['ours_not_glibc'])} that only ours lacks), best and median of {args.rounds} interleaved rounds")
    print(f"{'case':40} {'input':14} {'wall min':>9} {'median':>8} {'cpu min':>8} {'peak RSS':>10}")
    for r in results:
        print(f"{r['case']:40} {r['input']:14} {r['wall_min']:8.3f}s {r['wall_median']:7.3f}s "
              f"{r['cpu_min']:7.3f}s {r['peak_rss_kib_max'] / 1024:7.1f} MiB")
    for k, v in checks.items():
        print(f"  check: {k}: {'yes' if v else 'no'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"utf8_bytes": size, "copies": copies, "dropped_chars": dropped, "lacking": lacking, "rounds": args.rounds,
                       "baseline": args.baseline, "checks": checks, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
