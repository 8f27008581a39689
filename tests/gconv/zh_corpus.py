#!/usr/bin/env python3
"""Writes real Simplified Chinese text, as UTF-8, to a file of at least SIZE
bytes: the translations in the machine's zh_CN message catalogues and the
zh_CN manual pages, one message or line per line, repeated to size.  Only
text that GB2312 can represent is kept, so that it survives a round trip
through HZ-GB2312.

usage: zh_corpus.py OUTPUT SIZE_IN_BYTES
"""
import glob
import gzip
import struct
import sys


def mo_translations(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0x950412DE else ">"
    _, count, _, table = struct.unpack(order + "4I", data[4:20])
    for i in range(count):
        length, offset = struct.unpack(order + "2I", data[table + 8 * i:table + 8 * i + 8])
        raw = data[offset:offset + length]
        for part in raw.split(b"\0"):
            if part and not part.startswith(b"Project-Id-Version"):
                yield part


def man_lines(path):
    with gzip.open(path, "rb") as f:
        yield from f.read().splitlines()


def usable(raw):
    try:
        text = raw.decode("utf-8")
        text.encode("gb2312")
    except UnicodeError:
        return None
    # Mostly-ASCII strings add little; keep the ones with Chinese in them.
    if not any("\u4e00" <= ch <= "\u9fff" for ch in text):
        return None
    return text.replace("\r", "")


def main():
    out_path, size = sys.argv[1], int(sys.argv[2])
    seen, lines = set(), []
    sources = [(p, mo_translations) for p in sorted(glob.glob("/usr/share/locale/zh_CN/LC_MESSAGES/*.mo"))]
    sources += [(p, man_lines) for p in sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))]
    for path, reader in sources:
        for raw in reader(path):
            text = usable(raw)
            if text is not None and text not in seen:
                seen.add(text)
                lines.append(text)
    block = ("\n".join(lines) + "\n").encode("utf-8")
    if not block.strip():
        sys.exit("no zh_CN text found on this machine")
    with open(out_path, "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


if __name__ == "__main__":
    main()
