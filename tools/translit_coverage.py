#!/usr/bin/env python3
"""Measure how much real traditional-Chinese text the transliteration library
covers.

Reads the zh_TW message catalogues (/usr/share/locale/zh_TW/LC_MESSAGES/*.mo,
translations only) and the zh_TW manual pages (/usr/share/man/zh_TW), counts
the characters that HZ-GB2312 cannot encode (neither ASCII nor in the GB2312
table), asks the built library about each and prints the share that gets an
answer, by occurrence and by distinct character, the most frequent characters
left without one, and a sample of answers to check by hand.

Usage: translit_coverage.py [--lib PATH] [--locale NAME] [--sample N] [--seed N]
                            [--non-cjk] [extra UTF-8 files...]
  --lib     the built library (default build/iconv/64/glyphmap.so.1)
  --locale  whose catalogues and manual pages to read (default zh_TW; zh_HK
            and zh_Hant are text the generator was not tuned on)
  --non-cjk also list every answered character outside the ideographs
"""

import argparse
import collections
import ctypes
import glob
import gzip
import os
import random
import re
import struct
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GB2312_TABLES = os.path.join(ROOT, "encodings", "gb2312_tables.cpp")
MO_GLOB = "/usr/share/locale/%s/LC_MESSAGES/*.mo"
MAN_GLOB = "/usr/share/man/%s/*/*"
MAX_VALUES = 16


def gb2312_set():
    with open(GB2312_TABLES, encoding="ascii") as f:
        text = f.read()
    block = re.search(r"unicode_gb2312_tab\[[^\]]*\]\s*=\s*\{(.*?)\n\};", text, re.S).group(1)
    return {int(u, 16) for u in re.findall(r"\{0x([0-9A-Fa-f]+),", block)}


def mo_translations(path):
    """The translated strings of a GNU .mo catalogue."""
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0x950412DE else ">"
    _, count, _, trans_off = struct.unpack(order + "4I", data[4:20])
    raw = []
    for i in range(count):
        length, offset = struct.unpack(order + "2I", data[trans_off + 8 * i:trans_off + 8 * i + 8])
        raw.append(data[offset:offset + length])
    charset = "utf-8"
    if raw:  # the header is the translation of the empty message
        m = re.search(rb"charset=([-\w]+)", raw[0])
        if m:
            charset = m.group(1).decode("ascii")
    return [r.decode(charset, errors="replace").replace("\0", "\n") for r in raw[1:]]


def man_text(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    for enc in ("utf-8", "big5"):
        try:
            return data.decode(enc)
        except UnicodeDecodeError:
            pass
    return data.decode("utf-8", errors="replace")


def load_library(path):
    lib = ctypes.CDLL(path)
    fn = lib.transliterate
    fn.restype = ctypes.c_int
    fn.argtypes = [ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_size_t),
                   ctypes.POINTER(ctypes.c_uint32), ctypes.c_size_t]
    out = (ctypes.c_uint32 * MAX_VALUES)()
    out_len = ctypes.c_size_t()
    inp = (ctypes.c_uint32 * 1)()

    def ask(cp):
        inp[0] = cp
        if fn(out, ctypes.byref(out_len), inp, 4) == 0:
            return None
        return [out[i] for i in range(out_len.value // 4)]
    return ask


def show(values):
    return "".join(chr(v) for v in values) if values else "(dropped)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "iconv", "64", "glyphmap.so.1"))
    ap.add_argument("--locale", default="zh_TW")
    ap.add_argument("--non-cjk", action="store_true")
    ap.add_argument("--sample", type=int, default=50)
    ap.add_argument("--seed", type=int, default=2312)
    ap.add_argument("files", nargs="*", help="further UTF-8 text files")
    args = ap.parse_args()

    if not os.path.exists(args.lib):
        print("translit_coverage: %s not built" % args.lib, file=sys.stderr)
        return 1
    ask = load_library(os.path.abspath(args.lib))
    gb = gb2312_set()

    texts = []
    mo_files = sorted(glob.glob(MO_GLOB % args.locale))
    man_files = sorted(p for p in glob.glob(MAN_GLOB % args.locale) if os.path.isfile(p))
    for p in mo_files:
        texts.extend(mo_translations(p))
    for p in man_files:
        texts.append(man_text(p))
    for p in args.files:
        texts.append(open(p, encoding="utf-8", errors="replace").read())

    counts = collections.Counter()
    total_chars = 0
    for t in texts:
        total_chars += len(t)
        for ch in t:
            cp = ord(ch)
            if cp >= 0x80 and cp not in gb:
                counts[cp] += 1

    answers = {cp: ask(cp) for cp in counts}
    covered = {cp for cp, a in answers.items() if a is not None}
    occ = sum(counts.values())
    occ_cov = sum(counts[cp] for cp in covered)

    print("locale %s: %d catalogues, %d manual pages, %d extra files; %d characters read"
          % (args.locale, len(mo_files), len(man_files), len(args.files), total_chars))
    print("outside ASCII and GB2312: %d occurrences of %d distinct characters" % (occ, len(counts)))
    if occ:
        print("covered by occurrence: %d of %d = %.2f%%" % (occ_cov, occ, 100.0 * occ_cov / occ))
        print("covered by distinct character: %d of %d = %.2f%%"
              % (len(covered), len(counts), 100.0 * len(covered) / len(counts)))

    missing = [(cp, n) for cp, n in counts.most_common() if cp not in covered]
    print("\nmost frequent without an answer:")
    for cp, n in missing[:25]:
        print("  %6d  U+%04X %s  %s" % (n, cp, chr(cp), unicodedata.name(chr(cp), "?")))

    if args.non_cjk:
        print("\nanswered characters outside the ideographs:")
        for cp in sorted(covered):
            if unicodedata.name(chr(cp), "").startswith("CJK "):
                continue
            print("  %6d  U+%04X %s -> %s  %s" % (counts[cp], cp, chr(cp), show(answers[cp]),
                                                  unicodedata.name(chr(cp), "?")))

    rng = random.Random(args.seed)
    pool = sorted(covered)
    sample = sorted(rng.sample(pool, min(args.sample, len(pool))))
    print("\nsample of %d answers (seed %d):" % (len(sample), args.seed))
    for cp in sample:
        a = answers[cp]
        print("  U+%04X %s -> %s  [%s]  (%d times)" % (cp, chr(cp), show(a),
              " ".join("U+%04X" % v for v in a), counts[cp]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
