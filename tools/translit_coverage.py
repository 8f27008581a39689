#!/usr/bin/env python3
"""Measure how much real text the transliteration library covers.

For each locale the machine has, reads its message catalogues
(/usr/share/locale/LOCALE/LC_MESSAGES/*.mo, translations only) and manual
pages (/usr/share/man/LOCALE), counts the characters that HZ-GB2312 cannot
encode (neither ASCII nor in the GB2312 table), asks the built library about
each and gives the share that gets an answer, by occurrence and by distinct
character.

Without --locale it prints one Markdown table with a row for every locale
that has catalogues or manual pages; with --page it writes that table as
the documentation's page instead.  With --locale it reports on that
locale alone: the figures, the most frequent characters left without an
answer, and a sample of answers to check by hand.

Usage: translit_coverage.py [--lib PATH] [--page [FILE]] [--locale NAME] [--sample N]
                            [--seed N] [--non-cjk] [extra UTF-8 files...]
  --lib     the built library (default build/iconv/64/glyphmap.so.1)
  --page    write the table to FILE (default docs/translit-coverage.md)
  --locale  report on this locale alone (zh_TW, ja, ...)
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
sys.path.insert(0, os.path.join(ROOT, "tools"))
from gen_gb2312_tables import ONE_WAY  # noqa: E402
GB2312_TABLES = os.path.join(ROOT, "encodings", "gb2312_tables.cpp")
LOCALE_DIR = "/usr/share/locale"
MAN_DIR = "/usr/share/man"
MO_GLOB = LOCALE_DIR + "/%s/LC_MESSAGES/*.mo"
MAN_GLOB = MAN_DIR + "/%s/*/*"
MAX_VALUES = 16
GB = set()  # the GB2312 table's characters, read once


def gb2312_set():
    """Every character HZ-GB2312 writes: the table's, and the older values
    that encode one way to the same codes."""
    with open(GB2312_TABLES, encoding="ascii") as f:
        text = f.read()
    block = re.search(r"unicode_gb2312_tab\[[^\]]*\]\s*=\s*\{(.*?)\n\};", text, re.S).group(1)
    return {int(u, 16) for u in re.findall(r"\{0x([0-9A-Fa-f]+),", block)} | set(ONE_WAY)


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


def machine_locales():
    """Every locale with message catalogues or manual pages."""
    names = set()
    for d in os.listdir(LOCALE_DIR):
        if glob.glob(MO_GLOB % d):
            names.add(d)
    for d in os.listdir(MAN_DIR):
        if not re.fullmatch(r"man\w*", d) and any(os.path.isfile(p) for p in glob.glob(MAN_GLOB % d)):
            names.add(d)
    return sorted(names)


def read_locale(locale, extra_files=()):
    """(catalogue count, manual page count, characters read, Counter of the
    characters HZ-GB2312 cannot encode)."""
    texts = []
    mo_files = sorted(glob.glob(MO_GLOB % locale))
    man_files = sorted(p for p in glob.glob(MAN_GLOB % locale) if os.path.isfile(p))
    for p in mo_files:
        texts.extend(mo_translations(p))
    for p in man_files:
        texts.append(man_text(p))
    for p in extra_files:
        texts.append(open(p, encoding="utf-8", errors="replace").read())
    counts = collections.Counter()
    total = 0
    for t in texts:
        total += len(t)
        counts.update(t)
    outside = collections.Counter({ch: n for ch, n in counts.items()
                                   if ord(ch) >= 0x80 and ord(ch) not in GB})
    return len(mo_files), len(man_files), total, collections.Counter(
        {ord(ch): n for ch, n in outside.items()})


def coverage(counts, ask):
    """(answers, answered set, occurrences, answered occurrences)."""
    answers = {cp: ask(cp) for cp in counts}
    covered = {cp for cp, a in answers.items() if a is not None}
    return answers, covered, sum(counts.values()), sum(counts[cp] for cp in covered)


def pct(part, whole):
    return "%.2f %%" % (100.0 * part / whole) if whole else "-"


def label(cp):
    """U+XXXX, followed by the character itself where it is visible."""
    ch = chr(cp)
    return "U+%04X" % cp + ("" if unicodedata.category(ch)[0] in "CMZ" or ch in "|" else " " + ch)


def table(ask):
    """The Markdown table's lines."""
    lines = ["| locale | catalogues | manual pages | outside GB2312 | answered | distinct | answered distinct | most frequent without an answer |",
             "|---|--:|--:|--:|--:|--:|--:|---|"]
    for locale in machine_locales():
        n_mo, n_man, _, counts = read_locale(locale)
        _, covered, occ, occ_cov = coverage(counts, ask)
        missing = [cp for cp, _ in counts.most_common() if cp not in covered][:3]
        lines.append("| %s | %d | %d | %d | %s | %d | %s | %s |" % (
            locale, n_mo, n_man, occ, pct(occ_cov, occ), len(counts),
            pct(len(covered), len(counts)),
            ", ".join(label(cp) for cp in missing)))
    return lines


PAGE_HEAD = """# Transliteration coverage

Written by `python3 tools/translit_coverage.py --page` (do not edit by hand;
run it again after the table changes). For every locale with message
catalogues (`/usr/share/locale/LOCALE/LC_MESSAGES/*.mo`, the translations)
or manual pages (`/usr/share/man/LOCALE`) on the machine it ran on: how
many characters of that text HZ-GB2312 cannot write (neither ASCII nor in
GB2312), the share of them the transliteration library answers, by
occurrence and by distinct character, and the most frequent ones left
without an answer. What the figures mean: [transliteration.md](transliteration.md).

"""


def write_page(path, ask):
    lines = table(ask)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(PAGE_HEAD + "\n".join(lines) + "\n")
    os.replace(tmp, path)
    print("translit_coverage: wrote %s (%d locales)" % (path, len(lines) - 2), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "iconv", "64", "glyphmap.so.1"))
    ap.add_argument("--page", nargs="?", const=os.path.join(ROOT, "docs", "translit-coverage.md"))
    ap.add_argument("--locale")
    ap.add_argument("--non-cjk", action="store_true")
    ap.add_argument("--sample", type=int, default=50)
    ap.add_argument("--seed", type=int, default=2312)
    ap.add_argument("files", nargs="*", help="further UTF-8 text files")
    args = ap.parse_args()

    if not os.path.exists(args.lib):
        print("translit_coverage: %s not built" % args.lib, file=sys.stderr)
        return 1
    ask = load_library(os.path.abspath(args.lib))
    GB.update(gb2312_set())
    if args.locale is None:
        if args.files:
            ap.error("extra files need --locale")
        if args.page:
            write_page(args.page, ask)
        else:
            print("\n".join(table(ask)))
        return 0

    n_mo, n_man, total_chars, counts = read_locale(args.locale, args.files)
    answers, covered, occ, occ_cov = coverage(counts, ask)

    print("locale %s: %d catalogues, %d manual pages, %d extra files; %d characters read"
          % (args.locale, n_mo, n_man, len(args.files), total_chars))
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
