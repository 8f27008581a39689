#!/usr/bin/env python3
"""Generate encodings/gb2312_tables.cpp, the GB2312 <-> Unicode tables.

The assigned code set comes from the GB2312 charmap of the locales package;
the Unicode value of each code comes from the GBK charmap (code page 936
behaviour), so U+00B7 and U+2014 win over the older U+30FB and U+2015.
Those two older values still encode, one way, to the same codes (other
writers' GB2312 text uses them), through the direct index only: the table
stays a one-to-one map and decoding gives U+00B7 and U+2014.
Python's own codecs serve as an independent check; any disagreement other
than those two codes aborts the run.

Usage: gen_gb2312_tables.py [output path]   (default: encodings/gb2312_tables.cpp
relative to the repository root)
"""

import gzip
import os
import re
import sys

CHARMAP_DIR = "/usr/share/i18n/charmaps"

# Codes (7-bit form) where the GBK mapping differs from the common GB2312 one:
# code -> (GBK value we use, common GB2312 value we drop).
GBK_OVERRIDES = {
    0x2124: (0x00B7, 0x30FB),
    0x212A: (0x2014, 0x2015),
}

# Values other GB2312 writers use for the two codes above: encoded to the
# same code, never decoded to.
ONE_WAY = {0x30FB: 0x2124, 0x2015: 0x212A}

# The five free cells at the end of row 0x57 carry the private-use characters
# that GBK/GB18030 put there, so those characters survive a round trip.
ADDITIONS = {0x577A + i: 0xE810 + i for i in range(5)}

# Row byte -> number of encoding-table entries in that row (additions included).
EXPECTED_ROW_COUNTS = {
    0x21: 94, 0x22: 72, 0x23: 94, 0x24: 83, 0x25: 86,
    0x26: 48, 0x27: 66, 0x28: 63, 0x29: 76,
}
EXPECTED_ROW_COUNTS.update({row: 94 for row in range(0x30, 0x78)})

EXPECTED_ENTRIES = {
    0x3000: 0x2121, 0x3001: 0x2122, 0xFF5E: 0x212B, 0x2016: 0x212C,
    0x2225: 0x214E, 0x00A4: 0x2168, 0x4E2D: 0x5650, 0xFFE5: 0x2324,
    0x00B7: 0x2124, 0x2014: 0x212A,
}

ENCODE_ENTRIES = 7450
DECODE_ENTRIES = 8178  # rows 0x21..0x77 x columns 0x21..0x7E
# Decoding-table value for cells without a character: the replacement
# character, which never appears in the encoding table, so an empty cell is
# distinguishable without a separate flag.
EMPTY_CELL = 0xFFFD

LINE_RE = re.compile(r"^<U([0-9A-Fa-f]{4,8})>\s+((?:/x[0-9A-Fa-f]{2})+)\s")


class Mismatch(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Mismatch(msg)


def read_charmap(name):
    """Return {two-byte EUC code (int): code point} from a charmap file."""
    path = os.path.join(CHARMAP_DIR, name + ".gz")
    result = {}
    in_map = False
    with gzip.open(path, "rt", encoding="ascii", errors="strict") as f:
        for line in f:
            if line.startswith("CHARMAP"):
                in_map = True
                continue
            if line.startswith("END CHARMAP"):
                break
            if not in_map:
                continue
            m = LINE_RE.match(line)
            if not m:
                continue
            raw = bytes(int(h, 16) for h in m.group(2).split("/x")[1:])
            if len(raw) != 2:
                continue
            code = raw[0] << 8 | raw[1]
            check(code not in result, f"{name}: duplicate code {code:#06x}")
            result[code] = int(m.group(1), 16)
    return result


def euc_bytes(gb):
    return bytes(((gb >> 8) | 0x80, (gb & 0xFF) | 0x80))


def py_decode(raw, codec):
    try:
        s = raw.decode(codec)
    except UnicodeDecodeError:
        return None
    check(len(s) == 1, f"{codec}: {raw!r} decodes to {len(s)} characters")
    return ord(s)


def build():
    gb2312 = read_charmap("GB2312")
    gbk = read_charmap("GBK")

    decode = {}  # 7-bit code -> ucs4
    for euc, common in gb2312.items():
        check(0xA1 <= euc >> 8 <= 0xF7 and 0xA1 <= euc & 0xFF <= 0xFE,
              f"GB2312 charmap: code {euc:#06x} outside the EUC range")
        gb = euc & 0x7F7F
        check(euc in gbk, f"GBK charmap lacks {euc:#06x}")
        ucs = gbk[euc]
        raw = euc_bytes(gb)

        check(py_decode(raw, "gbk") == ucs,
              f"{gb:#06x}: GBK charmap U+{ucs:04X} vs Python gbk")
        py_common = py_decode(raw, "gb2312")
        check(py_common == common,
              f"{gb:#06x}: GB2312 charmap U+{common:04X} vs Python gb2312")
        if gb in GBK_OVERRIDES:
            check(GBK_OVERRIDES[gb] == (ucs, common),
                  f"{gb:#06x}: expected override, got U+{ucs:04X}/U+{common:04X}")
        else:
            check(ucs == common,
                  f"{gb:#06x}: unexpected GBK/GB2312 difference "
                  f"U+{ucs:04X}/U+{common:04X}")
        check(chr(ucs).encode("gbk") == raw,
              f"U+{ucs:04X}: Python gbk does not encode back to {gb:#06x}")
        decode[gb] = ucs

    check(len(decode) == 7445, f"{len(decode)} assigned codes, expected 7445")
    for gb in GBK_OVERRIDES:
        check(gb in decode, f"override code {gb:#06x} not assigned")

    for gb, ucs in ADDITIONS.items():
        check(gb not in decode, f"addition {gb:#06x} is already assigned")
        raw = euc_bytes(gb)
        check((gb | 0x8080) not in gbk,
              f"GBK charmap unexpectedly assigns {gb:#06x}")
        check(py_decode(raw, "gb18030") == ucs,
              f"{gb:#06x}: Python gb18030 disagrees with U+{ucs:04X}")
        decode[gb] = ucs

    encode = sorted((ucs, gb) for gb, ucs in decode.items())

    # Invariants the codec relies on.
    check(len(encode) == ENCODE_ENTRIES, f"{len(encode)} encode entries")
    for (u0, _), (u1, _) in zip(encode, encode[1:]):
        check(u0 < u1, f"duplicate or unsorted ucs4 U+{u1:04X}")
    check(encode[0] == (0x00A4, 0x2168), f"first entry {encode[0]}")
    check(encode[-1] == (0xFFE5, 0x2324), f"last entry {encode[-1]}")
    check(all(u >= 0x80 for u, _ in encode), "entry below U+0080")
    check(all(u != EMPTY_CELL for u, _ in encode), "U+FFFD in encode table")
    by_ucs = dict(encode)
    for u in (0x30FB, 0x2015):
        check(u not in by_ucs, f"U+{u:04X} must have no entry")
    for u, gb in EXPECTED_ENTRIES.items():
        check(by_ucs.get(u) == gb, f"U+{u:04X} -> {by_ucs.get(u)}, expected {gb:#06x}")
    for gb, u in ADDITIONS.items():
        check(by_ucs.get(u) == gb, f"addition U+{u:04X} missing")
    rows = {}
    for _, gb in encode:
        rows[gb >> 8] = rows.get(gb >> 8, 0) + 1
    check(rows == EXPECTED_ROW_COUNTS,
          "row counts differ: " + ", ".join(
              f"{r:#04x}:{rows.get(r, 0)}/{EXPECTED_ROW_COUNTS.get(r, 0)}"
              for r in sorted(set(rows) | set(EXPECTED_ROW_COUNTS))
              if rows.get(r, 0) != EXPECTED_ROW_COUNTS.get(r, 0)))

    table = []
    for row in range(0x21, 0x78):
        for col in range(0x21, 0x7F):
            gb = row << 8 | col
            table.append((decode.get(gb, EMPTY_CELL), gb))
    check(len(table) == DECODE_ENTRIES, f"{len(table)} decode entries")
    return encode, table


def format_table(entries, per_line=6):
    lines = []
    for i in range(0, len(entries), per_line):
        chunk = entries[i:i + per_line]
        lines.append("    " + " ".join(f"{{0x{u:04X}, 0x{g:04X}}}," for u, g in chunk))
    return "\n".join(lines)


def render(encode, table):
    return f"""\
// GENERATED by tools/gen_gb2312_tables.py from the GB2312 and GBK charmaps.
// Do not edit by hand; change the generator and rerun it.

#include "gb2312_tables.h"

// Sorted by ucs4, strictly ascending.
const gb2312_map unicode_gb2312_tab[GB2312_ENCODE_ENTRIES] = {{
{format_table(encode)}
}};

// Indexed by (row - 0x21) * 94 + (column - 0x21); ucs4 0x{EMPTY_CELL:04X} marks an
// empty cell.
const gb2312_map gb2312_unicode_tab[GB2312_DECODE_ENTRIES] = {{
{format_table(table)}
}};
"""


def render_index(encode):
    """Direct indexes of the tables: the 7-bit code of every BMP value (0:
    none), and the value of every pair of 7-bit bytes (0: no assigned code)."""
    check(all(u < 0x10000 for u, _ in encode), "an entry beyond the BMP")
    lookup = dict(encode)
    for u, gb in ONE_WAY.items():
        check(u not in lookup, f"one-way U+{u:04X} is in the table")
        check(gb in GBK_OVERRIDES and GBK_OVERRIDES[gb][1] == u, f"one-way U+{u:04X} is no dropped value")
        check(chr(u).encode("gb2312") == euc_bytes(gb), f"Python gb2312 encodes U+{u:04X} elsewhere")
    codes = [ONE_WAY.get(u, lookup.get(u, 0)) for u in range(0x10000)] + [0]
    # The index must answer what a search of the table answers, and the
    # one-way values besides.
    for u in range(0x80, 0x10000):
        check(codes[u] == ONE_WAY.get(u, lookup.get(u, 0)), f"index differs at U+{u:04X}")
    check(not any(codes[:0x80]), "a code for ASCII")
    # Decoding: no range check is needed on either byte of a pair.
    decode = {g: u for u, g in encode}
    pairs = [decode.get(i, 0) for i in range(0x10000) if (i & 0x8080) == 0]
    check(len(pairs) == 128 * 128, "pair index size")
    check(all(p <= 0xFFFF for p in pairs), "a pair value beyond 16 bits")
    for lead in range(0x80):
        for trail in range(0x80):
            want = decode.get(lead << 8 | trail, 0)
            check(pairs[lead << 7 | trail] == want, f"pair index differs at {lead:02X}{trail:02X}")

    def rows(values):
        return "\n".join("    " + " ".join(f"0x{v:04X}," for v in values[i:i + 16])
                         for i in range(0, len(values), 16))
    return f"""\
// GENERATED by tools/gen_gb2312_tables.py from the same data as gb2312_tables.cpp.
// Do not edit by hand; change the generator and rerun it.
// Beyond the table: U+30FB and U+2015 encode, one way, to 0x2124 and 0x212A.

#include "gb2312_index.h"

const uint16_t gb2312_codes[0x10000 + 1] = {{
{rows(codes)}
}};

const uint16_t gb2312_pair_values[128 * 128 + 1] = {{
{rows(pairs + [0])}
}};
"""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "encodings", "gb2312_tables.cpp")
    index_out = os.path.join(os.path.dirname(out), "gb2312_index.cpp")
    try:
        encode, table = build()
        index_text = render_index(encode)
    except Mismatch as e:
        sys.exit(f"gen_gb2312_tables: {e}")
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(render(encode, table))
    with open(index_out, "w", encoding="ascii", newline="\n") as f:
        f.write(index_text)
    print(f"wrote {out}: {len(encode)} encode, {len(table)} decode entries")
    print(f"wrote {index_out}")


if __name__ == "__main__":
    main()
