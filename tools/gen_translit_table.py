#!/usr/bin/env python3
"""Generate translit/glyphmap_table.cpp, the answers of the transliteration
library: for a character that HZ-GB2312 cannot encode, a short sequence of
characters it can (ASCII 0x00..0x7F or a character of the GB2312 table).

Sources, first match wins (after the short OVERRIDE list):
  (a) Unihan kSimplifiedVariant: the first simplified form GB2312 holds;
  (b) derivations from UnicodeData.txt: canonical and compatibility
      decompositions (recursively, combining marks dropped), the full-width
      form of a character GB2312 has only in full width, the full-size form of
      a small kana, and for CJK radicals their unified ideograph
      (EquivalentUnifiedIdeograph.txt);
  (c) the reviewed hand list below;
  (d) Unihan kZVariant / kSemanticVariant / kSpecializedSemanticVariant whose
      target (or the target's simplified form) GB2312 holds, targets that more
      dictionaries attest first;
  (e) KANJIDIC2 variants: Unihan links most Japanese simplified forms
      (shinjitai) to nothing, but the kanji dictionary names their
      traditional form, whose simplified form GB2312 usually holds
      (実 -> 實 -> 实).
Combining marks and invisible format characters answer with nothing (they
are dropped).  Characters that ASCII or GB2312 already encode get no entry: the engine only
asks about the others.

Data: the Debian packages unicode-data (/usr/share/unicode) and kanjidic-xml
(/usr/share/edict/kanjidic2.xml.gz), and the committed GB2312 table
encodings/gb2312_tables.cpp, which decides what is encodable.

Usage: gen_translit_table.py [output path]  (default: translit/glyphmap_table.cpp
relative to the repository root)
"""

import bz2
import gzip
import io
import os
import re
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from gen_gb2312_tables import ONE_WAY  # noqa: E402
UNICODE_DIR = "/usr/share/unicode"
GB2312_TABLES = os.path.join(ROOT, "encodings", "gb2312_tables.cpp")
KANJIDIC2 = "/usr/share/edict/kanjidic2.xml.gz"
DEFAULT_OUT = os.path.join(ROOT, "translit", "glyphmap_table.cpp")

MAX_VALUES = 16  # ICV_TRANSLIT_MAX_VALUES


def s(text):
    return [ord(ch) for ch in text]


# (c) Hand list.  Only characters that (a) and (b) leave without an answer
# (the generator refuses shadowed entries) and whose answer reads right in
# running text.
HAND = {
    # Currency and marks.
    0x20AC: s("EUR"),
    0x00A9: s("(C)"),
    0x00AE: s("(R)"),
    0x00A6: s("|"),
    0x00AC: s("-"),
    # Dashes and hyphens.
    0x2010: s("-"),
    0x2012: s("-"),
    0x2013: s("-"),
    0x2212: s("-"),
    # Middle dots: Big5 text writes U+2027 between the parts of foreign names.
    0x2027: [0x00B7],
    0x2022: [0x00B7],
    0x2219: [0x00B7],
    0x22C5: [0x00B7],
    # Quotation marks that GB2312 lacks; the low ones open a quotation.
    0x201A: [0x2018],
    0x201B: [0x2018],
    0x201E: [0x201C],
    0x201F: [0x201C],
    0x301D: [0x201C],
    0x301E: [0x201D],
    0x301F: [0x201D],
    0x2039: s("<"),
    0x203A: s(">"),
    0x00AB: s("<<"),
    0x00BB: s(">>"),
    0x02BC: s("'"), 0x02BB: s("'"),
    # Spacing accents, whose decomposition would leave a bare space.
    0x00B4: s("'"),
    0x02DC: s("~"),
    0x02C6: s("^"),
    0x00B8: s(","),
    # Inverted punctuation, operators.
    0x00A1: s("!"),
    0x00BF: s("?"),
    0x2044: s("/"),
    0x2215: s("/"),
    0x2216: s("\\"),
    0x2217: s("*"),
    0x2223: s("|"),
    0x301C: [0xFF5E],
    0x22EF: [0x2026],   # Big5 text's ellipsis
    0x2266: [0x2264],
    0x2267: [0x2265],
    # Latin letters without a decomposition.
    0x00C6: s("AE"), 0x00E6: s("ae"),
    0x0152: s("OE"), 0x0153: s("oe"),
    0x00D8: s("O"), 0x00F8: s("o"),
    0x0141: s("L"), 0x0142: s("l"),
    0x0110: s("D"), 0x0111: s("d"),
    0x00D0: s("D"), 0x00F0: s("d"),
    0x00DE: s("TH"), 0x00FE: s("th"),
    0x00DF: s("ss"),
    0x0131: s("i"),
    0x0126: s("H"), 0x0127: s("h"),
    0x0166: s("T"), 0x0167: s("t"),
    0x0192: s("f"),
    # Ideographs that the simplification merged into another character but
    # Unihan gives no simplified form for (or only one GB2312 lacks).
    0x7C64: [0x7B7E],   # 籤 -> 签
    0x6607: [0x5347],   # 昇 -> 升
    0x4F48: [0x5E03],   # 佈 -> 布
    0x904A: [0x6E38],   # 遊 -> 游
    0x99E1: [0x9A82],   # 駡 -> 骂
    0x8490: [0x641C],   # 蒐 -> 搜
    0x56AE: [0x5411],   # 嚮 -> 向
    0x7274: [0x62B5],   # 牴 -> 抵
    0x8A17: [0x6258],   # 託 -> 托 (讬 is not in GB2312)
    0x6BAD: [0x50F5],   # 殭 -> 僵
    0x56C9: [0x7F57],   # 囉 -> 罗 (啰 is not in GB2312)
    0x5570: [0x7F57],   # 啰 -> 罗, as in 罗嗦
    0x8879: [0x53EA],   # 衹 -> 只
    0x75F2: [0x9EBB],   # 痲 -> 麻
    0x934A: [0x70BC],   # 鍊 -> 炼
    0x5F46: [0x522B],   # 彆 -> 别
    0x8B9A: [0x8D5E],   # 讚 -> 赞
    0x643E: [0x69A8],   # 搾 -> 榨
    # Japanese forms (shinjitai) that differ from the traditional form by a
    # stroke or a component and that neither Unihan nor KANJIDIC2 links to it.
    0x9332: [0x5F55],   # 録 (錄) -> 录
    0x623B: [0x623E],   # 戻 -> 戾
    0x5897: [0x589E],   # 増 -> 增
    0x6BCE: [0x6BCF],   # 毎 -> 每
    0x66A6: [0x5386],   # 暦 (曆) -> 历
    0x702C: [0x6FD1],   # 瀬 (瀨) -> 濑
    0x7DD1: [0x7EFF],   # 緑 (綠) -> 绿
    0x6E07: [0x6E34],   # 渇 -> 渴
    0x5FB3: [0x5FB7],   # 徳 -> 德
    0x95B2: [0x9605],   # 閲 (閱) -> 阅
    0x6E09: [0x6D89],   # 渉 -> 涉
    0x63B2: [0x63ED],   # 掲 -> 揭
    0x95C7: [0x6697],   # 闇 -> 暗
    0x6C5A: [0x6C61],   # 汚 -> 污
    0x5BDB: [0x5BBD],   # 寛 (寬) -> 宽
    0x85AB: [0x85B0],   # 薫 -> 薰
    0x7523: [0x4EA7],   # 産 (產) -> 产
    0x5B22: [0x5A18],   # 嬢 (孃) -> 娘
    0x6D44: [0x51C0],   # 浄 (淨) -> 净
    0x5DE3: [0x5DE2],   # 巣 -> 巢
    0x99C4: [0x9A6E],   # 駄 (馱) -> 驮
    0x5FB4: [0x5F81],   # 徴 (徵) -> 征
    0x95D8: [0x6597],   # 闘 (鬥) -> 斗
    0x6C3E: [0x6CDB],   # 氾 -> 泛
    0x59EB: [0x59EC],   # 姫 -> 姬
    0x96F0: [0x6C1B],   # 雰 -> 氛
    0x8217: [0x94FA],   # 舗 (舖) -> 铺
    0x6B69: [0x6B65],   # 歩 -> 步
    0x7652: [0x6108],   # 癒 -> 愈
    0x932C: [0x70BC],   # 錬 (鍊) -> 炼
    0x55A9: [0x55BB],   # 喩 -> 喻
    0x50CD: [0x52A8],   # 働 (as in 労働, 劳动) -> 动; KANJIDIC2 gives 仂
    # Place-name and transcription characters GB2312 lacks: the character
    # mainland text writes in the same names (峇里 = 巴厘, 新潟 = 新泻).
    0x5CC7: [0x5DF4],   # 峇 -> 巴
    0x6F5F: [0x6CFB],   # 潟 -> 泻
    0x588E: [0x90ED],   # 墎 -> 郭
    # Kana marks.  The prolonged sound mark is a full-width horizontal bar in
    # horizontal text, which the em dash draws; the voiced marks look like the
    # ditto mark and the degree sign, and a kana iteration mark repeats the
    # previous sound like 々 repeats the previous character.
    0x30FC: [0x2014],
    0x3099: [0x3003], 0x309A: [0x00B0],
    # (The voiced iteration marks decompose into these two.)
    0x309D: [0x3005], 0x30FD: [0x3005], 0x303B: [0x3005],
    0x30A0: [0xFF1D],   # double hyphen between the parts of foreign names
    0x3030: [0xFF5E],   # wavy dash, like the wave dash
    0x3007: [0x25CB],   # ideographic zero, written ○ in GB2312 text
    0x3018: [0x3014], 0x3019: [0x3015],   # white tortoise shell brackets
    0x301A: [0x3016], 0x301B: [0x3017],   # white square brackets
    # Suzhou numerals; 〸〹〺 decompose to 十廿卅 already.
    0x3021: [0x4E00], 0x3022: [0x4E8C], 0x3023: [0x4E09], 0x3024: [0x56DB],
    0x3025: [0x4E94], 0x3026: [0x516D], 0x3027: [0x4E03], 0x3028: [0x516B],
    0x3029: [0x4E5D],
    # Latin letter eng, as romanisations spell it.
    0x014A: s("NG"), 0x014B: s("ng"),
    # Where a variant relation would pick the wrong word.
    0x59B3: [0x4F60],   # 妳 (Taiwan: "you", to a woman) -> 你, not 奶
    0x7526: [0x82CF],   # 甦 -> 苏, not 稣
    0x9935: [0x5582],   # 餵 -> 喂
}

# Answers that win over (a) and (b): a derived answer that misreads real text.
OVERRIDE = {
    # Vertical two-dot leader: Big5-era text uses it as a colon.
    0xFE30: [0xFF1A],
    # Spacing voiced sound marks decompose to a space and the combining mark;
    # the space would split the kana from its mark.
    0x309B: [0x3003],
    0x309C: [0x00B0],
}

# KANJIDIC2 variant links that Chinese text does not share: 鞨 (as in 靺鞨)
# is listed with 碟.
KANJIDIC_REFUSED = {0x97A8}

# Invisible format characters and combining marks: dropped (empty answer), so
# decomposed text keeps its base letters and nothing else.
DROP_RANGES = [
    (0x0300, 0x036F), (0x1AB0, 0x1AFF), (0x1DC0, 0x1DFF), (0x20D0, 0x20FF),
    (0xFE20, 0xFE2F),                      # combining marks (Mn/Me only)
    (0xFE00, 0xFE0F), (0xE0100, 0xE01EF),  # variation selectors
]
DROP_CHARS = {0x00AD, 0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2060,
              0xFEFF} | set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))
COMBINING_RANGES = DROP_RANGES[:5]

# Results pinned by the generator (also checked at run time by the tests).
EXPECTED = {
    0x20AC: s("EUR"),
    0x2122: s("TM"),
    0x00A0: s(" "),
    0x9AD4: [0x4F53],   # 體 -> 体
    0x5B78: [0x5B66],   # 學 -> 学
    0x5FA9: [0x590D],   # 復 -> 复 (first candidate GB2312 holds)
    0xF900: [0x5C82],   # compatibility ideograph -> 豈 -> 岂
    0x2F3E: [0x6237],   # Kangxi radical 戶 -> 戶 -> 户
    0x00C0: s("A"),
    0x1E17: [0x0113],   # e with macron and acute: keep GB2312's ē
    0x00BD: s(" 1/2"),
    0x246A: s("(11)"),
    0x00A2: [0xFFE0],   # cent sign -> full-width cent sign
    0x1D400: s("A"),
    0x0301: [],
    0xFF71: [0x30A2],   # half-width katakana a
    0xFE54: [0xFF1B],   # small semicolon -> full-width semicolon
    0xFE30: [0xFF1A],
    0x5B9F: [0x5B9E],   # 実 -> 實 -> 实 (KANJIDIC2, then Unihan)
    0x5E30: [0x5F52],   # 帰 -> 歸 -> 归, not 皈
    0x30FC: [0x2014],
    0xFF70: [0x2014],   # half-width prolonged sound mark
    0x309B: [0x3003],
    0x31F0: [0x30AF],   # small katakana ku -> ク
}


class GenError(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise GenError(msg)


def read_gb2312():
    with open(GB2312_TABLES, encoding="ascii") as f:
        text = f.read()
    m = re.search(r"unicode_gb2312_tab\[[^\]]*\]\s*=\s*\{(.*?)\n\};", text, re.S)
    check(m, "unicode_gb2312_tab not found in " + GB2312_TABLES)
    values = [int(u, 16) for u, _ in re.findall(r"\{0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+)\}", m.group(1))]
    check(len(values) == 7450, "unexpected GB2312 entry count %d" % len(values))
    # The older values of two codes encode too, one way.
    return set(values) | set(ONE_WAY)


def open_unicode_text(name):
    """Text of a Unicode data file, plain, bz2-compressed or inside Unihan.zip."""
    for sub in ("", "Unihan"):
        base = os.path.join(UNICODE_DIR, sub, name)
        if os.path.exists(base):
            return open(base, encoding="utf-8")
        if os.path.exists(base + ".bz2"):
            return io.TextIOWrapper(bz2.open(base + ".bz2"), encoding="utf-8")
    for zname in ("Unihan.zip", os.path.join("Unihan", "Unihan.zip")):
        zpath = os.path.join(UNICODE_DIR, zname)
        if os.path.exists(zpath):
            z = zipfile.ZipFile(zpath)
            return io.TextIOWrapper(z.open(name), encoding="utf-8")
    raise GenError("%s not found under %s (apt-get install unicode-data)" % (name, UNICODE_DIR))


def read_unicode_data():
    gc, decomp, names = {}, {}, {}
    with open_unicode_text("UnicodeData.txt") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            gc[cp] = fields[2]
            names[cp] = fields[1]
            if fields[5]:
                parts = fields[5].split()
                tag = parts.pop(0) if parts[0].startswith("<") else None
                decomp[cp] = (tag, [int(p, 16) for p in parts])
    return gc, decomp, names


def read_variants():
    """{field: {code point: [targets]}}; semantic targets that more dictionaries
    attest come first (kPhonetic is a phonetic index, not a dictionary)."""
    variants = {}
    with open_unicode_text("Unihan_Variants.txt") as f:
        for line in f:
            if not line.startswith("U+"):
                continue
            cp, field, value = line.rstrip("\n").split("\t")
            ranked = []
            for i, v in enumerate(value.split()):
                target, _, sources = v.partition("<")
                weight = len([x for x in sources.split(",") if x and x != "kPhonetic"])
                ranked.append((-weight, i, int(target[2:], 16)))
            if field != "kSimplifiedVariant":
                ranked.sort()
            variants.setdefault(field, {})[int(cp[2:], 16)] = [t for _, _, t in ranked]
    return variants


def read_equivalent_ideographs():
    result = {}
    with open_unicode_text("EquivalentUnifiedIdeograph.txt") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            left, right = [x.strip() for x in line.split(";")]
            lo, _, hi = left.partition("..")
            for cp in range(int(lo, 16), int(hi or lo, 16) + 1):
                result[cp] = int(right, 16)
    return result


def read_kanjidic_variants():
    """{code point: [variant code points]} from KANJIDIC2's <variant> elements
    that name a JIS or UCS code (the other kinds are dictionary numbers)."""
    check(os.path.exists(KANJIDIC2), "%s not found (apt-get install kanjidic-xml)" % KANJIDIC2)
    with gzip.open(KANJIDIC2, "rt", encoding="utf-8") as f:
        text = f.read()
    chars = re.findall(r"<character>(.*?)</character>", text, re.S)
    check(len(chars) > 10000, "unexpected KANJIDIC2 entry count %d" % len(chars))
    by_code = {}
    entries = []
    for body in chars:
        literal = re.search(r"<literal>(.*?)</literal>", body).group(1)
        check(len(literal) == 1, "KANJIDIC2 literal %r" % literal)
        for kind, value in re.findall(r'<cp_value cp_type="(\w+)">([^<]*)</cp_value>', body):
            by_code[(kind, value)] = ord(literal)
        entries.append((ord(literal), re.findall(r'<variant var_type="(\w+)">([^<]*)</variant>', body)))
    result = {}
    for cp, refs in entries:
        targets = []
        for kind, value in refs:
            if kind == "ucs":
                target = int(value, 16)
            elif kind in ("jis208", "jis212", "jis213"):
                target = by_code.get((kind, value))
            else:
                continue
            if target is not None and target != cp and target not in targets:
                targets.append(target)
        if targets:
            result[cp] = targets
    return result


class Generator:
    def __init__(self, gb, gc, decomp, names, variants, equiv, kanji_variants):
        self.gb = gb
        self.gc = gc
        self.decomp = decomp
        self.simplified = variants.get("kSimplifiedVariant", {})
        self.fallback_variants = [variants.get(k, {}) for k in
                                  ("kZVariant", "kSemanticVariant", "kSpecializedSemanticVariant")]
        self.equiv = equiv
        self.kanji_variants = kanji_variants
        # Small kana GB2312 lacks (Ainu katakana, small ka/ke hiragana): the
        # full-size letter.
        by_name = {name: cp for cp, name in names.items()}
        self.full_size = {}
        for cp, name in names.items():
            m = re.fullmatch(r"(HIRAGANA|KATAKANA) LETTER SMALL (\w+)", name)
            if m and by_name.get("%s LETTER %s" % m.groups()) is not None:
                self.full_size[cp] = by_name["%s LETTER %s" % m.groups()]
        self.wide_of = {}  # character -> its full-width form GB2312 holds
        for cp, (tag, parts) in decomp.items():
            if tag == "<wide>" and len(parts) == 1 and cp in gb:
                self.wide_of[parts[0]] = cp
        self.memo = {}

    def encodable(self, cp):
        return cp < 0x80 or cp in self.gb

    def dropped(self, cp):
        if cp in DROP_CHARS:
            return True
        for lo, hi in DROP_RANGES:
            if lo <= cp <= hi:
                if (lo, hi) in COMBINING_RANGES:
                    return self.gc.get(cp) in ("Mn", "Me")
                return True
        return False

    def simplify(self, cp):
        for cand in self.simplified.get(cp, []):
            if cand != cp and cand in self.gb:
                return [cand]
        return None

    def derive(self, cp):
        """(b): decomposition, full-width form, radical's ideograph."""
        if cp in self.decomp:
            tag, parts = self.decomp[cp]
            # Small and vertical forms are full-width punctuation in CJK text.
            if tag in ("<small>", "<vertical>") and len(parts) == 1 and parts[0] in self.wide_of:
                return [self.wide_of[parts[0]]]
            out = []
            for p in parts:
                r = self.resolve(p)
                if r is None:
                    out = None
                    break
                out += r[0]
            if out is not None:
                had_marks = any(self.dropped(p) for p in parts)
                if tag == "<fraction>":
                    out = [0x20] + out  # "1½" must not read "11/2"
                elif tag == "<circle>":
                    out = [0x28] + out + [0x29]
                if (had_marks and all(v == 0x20 for v in out)) or (not out and not self.dropped(cp)):
                    out = None  # a spacing accent alone says nothing
            if out is not None and len(out) <= MAX_VALUES:
                return out
        if cp in self.wide_of and not self.encodable(cp):
            return [self.wide_of[cp]]
        if cp in self.full_size and self.encodable(self.full_size[cp]):
            return [self.full_size[cp]]
        if cp in self.equiv:
            r = self.resolve(self.equiv[cp])
            if r is not None:
                return r[0]
        return None

    def variant_fallback(self, cp):
        """(d): a variant GB2312 holds, else a variant's simplified form; the
        same character in another shape (kZVariant) before a semantic one."""
        targets = [t for table in self.fallback_variants for t in table.get(cp, []) if t != cp]
        for target in targets:
            if target in self.gb:
                return [target]
        for target in targets:
            r = self.simplify(target)
            if r is not None:
                return r
        return None

    def kanji_variant(self, cp):
        """(e): the first KANJIDIC2 variant that GB2312 holds or whose
        simplified form it holds.  The dictionary lists the traditional form
        first (帰: 歸 before 皈), so its order decides."""
        if cp in KANJIDIC_REFUSED:
            return None
        for target in self.kanji_variants.get(cp, []):
            if target in self.gb:
                return [target]
            r = self.simplify(target)
            if r is not None:
                return r
        return None

    def resolve(self, cp):
        """(answer, source) for cp, or None; encodable characters answer themselves."""
        if cp in self.memo:
            return self.memo[cp]
        self.memo[cp] = None  # decompositions are acyclic; guard anyway
        if self.encodable(cp):
            result = ([cp], "self")
        elif self.dropped(cp):
            result = ([], "drop")
        elif cp in OVERRIDE:
            result = (OVERRIDE[cp], "override")
        else:
            result = None
            for source, fn in (("simplified", self.simplify), ("derived", self.derive)):
                answer = fn(cp)
                if answer is not None:
                    check(cp not in HAND, "hand entry U+%04X shadowed by %s answer" % (cp, source))
                    result = (answer, source)
                    break
            if result is None and cp in HAND:
                result = (HAND[cp], "hand")
            if result is None:
                answer = self.variant_fallback(cp)
                if answer is not None:
                    result = (answer, "variant")
            if result is None:
                answer = self.kanji_variant(cp)
                if answer is not None:
                    result = (answer, "kanjidic")
        self.memo[cp] = result
        return result


def candidates(gc, decomp, variants, equiv, kanji_variants):
    cps = (set(gc) | set(decomp) | set(HAND) | set(OVERRIDE) | set(equiv) | DROP_CHARS
           | set(kanji_variants))
    for table in variants.values():
        cps |= set(table)
    for lo, hi in DROP_RANGES:
        cps |= set(range(lo, hi + 1))
    cps |= {p for tag, parts in decomp.values() if tag == "<wide>" for p in parts}
    return sorted(cp for cp in cps if cp <= 0x10FFFF and not 0xD800 <= cp <= 0xDFFF)


def build():
    gb = read_gb2312()
    gc, decomp, names = read_unicode_data()
    variants = read_variants()
    equiv = read_equivalent_ideographs()
    kanji_variants = read_kanjidic_variants()
    gen = Generator(gb, gc, decomp, names, variants, equiv, kanji_variants)

    for cp in list(HAND) + list(OVERRIDE):
        check(not gen.encodable(cp), "hand entry U+%04X is encodable already" % cp)
    for cp in OVERRIDE:
        check(cp not in HAND, "U+%04X both in HAND and OVERRIDE" % cp)
    for cp in (0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x2014, 0x00B7):
        check(cp in gb, "U+%04X expected in GB2312" % cp)

    table = {}
    stats = {}
    for cp in candidates(gc, decomp, variants, equiv, kanji_variants):
        if gen.encodable(cp):
            continue
        r = gen.resolve(cp)
        if r is None:
            continue
        answer, source = r
        check(len(answer) <= MAX_VALUES, "U+%04X: %d values" % (cp, len(answer)))
        for v in answer:
            check(gen.encodable(v), "U+%04X: answer value U+%04X not HZ-encodable" % (cp, v))
        table[cp] = answer
        stats[source] = stats.get(source, 0) + 1

    for cp, want in EXPECTED.items():
        check(table.get(cp) == want, "U+%04X: got %r, expected %r" % (cp, table.get(cp), want))
    for cp in HAND:
        check(cp in table and gen.resolve(cp)[1] == "hand", "hand entry U+%04X unused" % cp)
    return table, stats


def emit(table, out_path):
    pool, where = [], {}
    entries = []
    for cp in sorted(table):
        key = tuple(table[cp])
        if key not in where:
            where[key] = len(pool)
            pool.extend(key)
        entries.append((cp, where[key], len(key)))
    check(len(pool) < 0x10000, "value pool too large for 16-bit offsets")

    lines = [
        "// GENERATED by tools/gen_translit_table.py from the Unicode character",
        "// database and Unihan variants (unicode-data package) and the GB2312 table.",
        "// Do not edit by hand; change the generator and rerun it.",
        "",
        '#include "glyphmap_table.h"',
        "",
        "const uint32_t glyphmap_values[] = {",
    ]
    for i in range(0, len(pool), 10):
        lines.append("    " + " ".join("0x%04X," % v for v in pool[i:i + 10]))
    lines += [
        "};",
        "",
        "// Sorted by ucs4, strictly ascending.",
        "const glyphmap_entry glyphmap_entries[] = {",
    ]
    for i in range(0, len(entries), 4):
        lines.append("    " + " ".join("{0x%04X, %d, %d}," % e for e in entries[i:i + 4]))
    # Where each page of 16 code points starts among the entries, so that a
    # look-up searches one page only; one page more closes the last.
    check(len(entries) < 0x10000, "too many entries for 16-bit page starts")
    page_count = (entries[-1][0] >> 4) + 2
    pages, at = [], 0
    for page in range(page_count):
        while at < len(entries) and entries[at][0] < page << 4:
            at += 1
        pages.append(at)
    lines += [
        "};",
        "",
        "const size_t glyphmap_entry_count = sizeof glyphmap_entries / sizeof glyphmap_entries[0];",
        "",
        "// The first entry of each page of 16 code points, and one past the last page.",
        "const uint16_t glyphmap_pages[] = {",
    ]
    for i in range(0, len(pages), 16):
        lines.append("    " + " ".join("%d," % v for v in pages[i:i + 16]))
    lines += [
        "};",
        "",
        "const size_t glyphmap_page_count = sizeof glyphmap_pages / sizeof glyphmap_pages[0];",
        "",
    ]
    with open(out_path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))
    return len(entries), len(pool)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    try:
        table, stats = build()
    except GenError as e:
        print("gen_translit_table: " + str(e), file=sys.stderr)
        return 1
    n_entries, n_values = emit(table, out_path)
    lengths = {}
    for answer in table.values():
        lengths[len(answer)] = lengths.get(len(answer), 0) + 1
    print("wrote %s: %d entries, %d pooled values" % (out_path, n_entries, n_values))
    for source in ("override", "simplified", "derived", "hand", "variant", "kanjidic", "drop"):
        print("  %-10s %6d" % (source, stats.get(source, 0)))
    print("  answer lengths: " + ", ".join("%d:%d" % kv for kv in sorted(lengths.items())))
    cjk = sum(1 for cp in table if 0x3400 <= cp <= 0x9FFF or 0x20000 <= cp <= 0x3FFFF or 0xF900 <= cp <= 0xFAFF)
    print("  CJK ideographs with an answer: %d" % cjk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
