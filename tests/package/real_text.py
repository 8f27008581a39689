#!/usr/bin/env python3
"""Writes real Chinese text, the lines of the machine's zh_CN message
catalogues, as UTF-8 and as HZ-GB2312 written by CPython's "hz" codec.

   real_text.py OUT.txt OUT.hz

Only lines of ASCII, CJK ideographs and CJK and full-width punctuation are
kept: for other GB2312 symbols the mapping tables of CPython and this
project may differ (0xA1AA is U+2015 for one, U+2014 for the other).
"""
import gettext
import glob
import re
import sys

KEEP = re.compile(r"^[\x20-\x7e\u3000-\u303f\u4e00-\u9fff\uff01-\uff5e]*$")

lines = ["Hello, 世界! 中文 ~ 编码示例。"]
for path in sorted(glob.glob("/usr/share/locale/zh_CN/LC_MESSAGES/*.mo")):
    try:
        with open(path, "rb") as f:
            catalogue = gettext.GNUTranslations(f)
    except (OSError, UnicodeDecodeError):
        continue
    for msgid, msgstr in catalogue._catalog.items():
        if not msgid or not isinstance(msgstr, str):
            continue
        for line in msgstr.split("\n"):
            if line and KEEP.match(line):
                try:
                    line.encode("hz")
                except UnicodeEncodeError:
                    continue
                lines.append(line)
hanzi = sum(1 for line in lines for c in line if "\u4e00" <= c <= "\u9fff")
if hanzi < 10000:
    sys.exit("real_text.py: only %d hanzi in /usr/share/locale/zh_CN; the package test needs real text" % hanzi)
text = "\n".join(lines) + "\n"
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(text)
with open(sys.argv[2], "wb") as f:
    f.write(text.encode("hz"))
print("%d lines, %d hanzi" % (len(lines), hanzi))
