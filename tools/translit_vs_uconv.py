#!/usr/bin/env python3
"""Compare icvconv --translit with ICU's uconv -x Traditional-Simplified on
the machine's zh_TW (or another locale's) message catalogues: how many
characters each leaves without a GB2312 form, distinct and by occurrence.

uconv simplifies, and what is left is what the HZ-GB2312 module still
writes as "?"; icvconv transliterates as it converts.  Both start from the
same UTF-8 text: the catalogues' translations.

Usage: translit_vs_uconv.py [--locale zh_TW] [--icvconv build/bin/icvconv]
"""
import argparse
import collections
import glob
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from translit_coverage import mo_translations  # noqa: E402


def unanswered(icvconv, chars, translit):
    """The characters that icvconv writes as "?", each converted on a line of its own."""
    chars = sorted(chars)
    # Without --translit, "?" must be asked for: a character HZ lacks stops icvconv by default.
    args = [icvconv, "--translit" if translit else "--replace-char", "-f", "UTF-8", "-t", "HZ-GB2312"]
    out = subprocess.run(args, input="\n".join(chars).encode("utf-8") + b"\n", capture_output=True).stdout
    lines = out.split(b"\n")
    return {ch for ch, line in zip(chars, lines) if line == b"?"}


def left_in(icvconv, text, translit):
    """Occurrences of the characters of text that come out as "?"."""
    counts = collections.Counter(ch for ch in text if ord(ch) >= 0x80 and ch != "?")
    bad = unanswered(icvconv, counts, translit)
    return {ch: counts[ch] for ch in bad}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--locale", default="zh_TW")
    ap.add_argument("--icvconv", default=os.path.join(ROOT, "build", "bin", "icvconv"))
    args = ap.parse_args()
    if not shutil.which("uconv"):
        print("uconv is not installed (Debian package icu-devtools)")
        return 77
    files = sorted(glob.glob("/usr/share/locale/%s/LC_MESSAGES/*.mo" % args.locale))
    text = "\n".join(s for f in files for s in mo_translations(f)) + "\n"
    data = text.encode("utf-8")
    before = left_in(args.icvconv, text, translit=False)
    simplified = subprocess.run(["uconv", "-f", "UTF-8", "-t", "UTF-8", "-x", "Traditional-Simplified"],
                                input=data, capture_output=True, check=True).stdout.decode("utf-8")
    icu_left = left_in(args.icvconv, simplified, translit=False)
    ours_left = left_in(args.icvconv, text, translit=True)

    print("%s: %d catalogues, %d characters GB2312 lacks (%d distinct)"
          % (args.locale, len(files), sum(before.values()), len(before)))
    print("| tool | distinct left | occurrences left |")
    print("|---|--:|--:|")
    print("| uconv -x Traditional-Simplified | %d | %d |" % (len(icu_left), sum(icu_left.values())))
    print("| icvconv --translit | %d | %d |" % (len(ours_left), sum(ours_left.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
