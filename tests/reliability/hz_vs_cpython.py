#!/usr/bin/env python3
"""Both modules against CPython's "hz" codec on the Chinese text on this machine.

The texts are the zh_CN message catalogues (/usr/share/locale/zh_CN/LC_MESSAGES)
and manual pages (/usr/share/man/zh_CN).  Every message and page goes through
the forward module (one handle per file, a flush after each text) and must
give exactly CPython's bytes, apart from the two characters whose GB2312 codes
differ by design:

  GB2312 0x2124 is U+00B7 MIDDLE DOT here and U+30FB KATAKANA MIDDLE DOT in
  CPython's gb2312 table; 0x212A is U+2014 EM DASH here and U+2015 HORIZONTAL
  BAR there.

So CPython is given the text with U+00B7 -> U+30FB and U+2014 -> U+2015; a
U+30FB or U+2015 of the original text goes to both as it is, as this module
writes them, one way, as the same two codes.  The reverse module must read
CPython's HZ back as CPython does, with the same two characters swapped back.

Usage: hz_vs_cpython.py MODULE_DIR
"""
import ctypes
import glob
import gzip
import gettext
import os
import sys

BY_DESIGN = {0x00B7: 0x30FB, 0x2014: 0x2015}       # ours -> CPython's, same code
ONE_WAY = (0x30FB, 0x2015)                         # both encode them to that code


class Module:
    def __init__(self, path):
        lib = ctypes.CDLL(path, use_errno=True)
        self.open = lib._icv_open
        self.open.restype = ctypes.c_void_p
        self.iconv = lib._icv_iconv
        self.iconv.restype = ctypes.c_size_t
        self.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        self.close = lib._icv_close
        self.close.argtypes = [ctypes.c_void_p]

    def session(self):
        cd = self.open()
        if cd in (None, ctypes.c_void_p(-1).value):
            raise SystemExit("open failed")
        return cd

    def convert(self, cd, data):
        """One call with ample room, then a flush: (result, output bytes)."""
        room = 32 * len(data) + 16
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(room)
        ip = ctypes.c_char_p(ctypes.addressof(inbuf))
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_char_p(ctypes.addressof(outbuf))
        ol = ctypes.c_size_t(room)
        r = self.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == ctypes.c_size_t(-1).value:
            raise AssertionError("conversion failed with errno %d after %d bytes"
                                 % (ctypes.get_errno(), len(data) - il.value))
        if il.value:
            raise AssertionError("%d input bytes left" % il.value)
        f = self.iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol))
        if f != 0:
            raise AssertionError("flush failed")
        return r, outbuf.raw[:room - ol.value]


def texts():
    """(source name, list of texts) per file."""
    for path in sorted(glob.glob("/usr/share/locale/zh_CN/LC_MESSAGES/*.mo")):
        with open(path, "rb") as f:
            catalog = gettext.GNUTranslations(f)._catalog
        yield path, [m for k, m in sorted(catalog.items(), key=repr) if k and m]
    for path in sorted(glob.glob("/usr/share/man/zh_CN/**/*.gz", recursive=True)):
        try:
            yield path, [gzip.open(path).read().decode("utf-8")]
        except UnicodeDecodeError:
            continue


def unencodable(text):
    n = 0
    for c in text:
        try:
            c.encode("gb2312")
        except UnicodeEncodeError:
            n += 1
    return n


def main():
    forward = Module(os.path.join(sys.argv[1], "UCS-4BE%HZ-GB2312.so"))
    reverse = Module(os.path.join(sys.argv[1], "HZ-GB2312%UCS-4BE.so"))
    files = messages = gb_chars = 0
    seen = {c: 0 for c in list(BY_DESIGN) + list(ONE_WAY)}
    failures = []
    for path, msgs in texts():
        files += 1
        fwd, rev = forward.session(), reverse.session()
        for text in msgs:
            messages += 1
            for c in seen:
                seen[c] += text.count(chr(c))
            theirs = text.translate(BY_DESIGN)
            want = theirs.encode("hz", errors="replace")
            count, got = forward.convert(fwd, text.encode("utf-32-be"))
            gb_chars += sum(1 for c in text if ord(c) >= 0x80)
            if got != want:
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                          min(len(got), len(want)))
                failures.append("%s: %r: ours %r, CPython %r" % (path, text[:40], got[at:at + 16],
                                                                want[at:at + 16]))
                continue
            if count != 4 * unencodable(theirs):
                failures.append("%s: %r: count %d, %d unencodable" % (path, text[:40], count,
                                                                     unencodable(theirs)))
            _, back = reverse.convert(rev, want)
            expected = want.decode("hz").translate({v: k for k, v in BY_DESIGN.items()})
            if back.decode("utf-32-be") != expected:
                failures.append("%s: %r: reverse read differs" % (path, text[:40]))
        forward.close(fwd)
        reverse.close(rev)
    for f in failures[:20]:
        print("MISMATCH", f)
    print("%d files, %d texts, %d non-ASCII characters; by-design characters seen: %s"
          % (files, messages, gb_chars, ", ".join("U+%04X x%d" % kv for kv in seen.items())))
    if gb_chars < 10000:
        print("too little Chinese text on this machine to compare")
        return 1
    print("%d passed, %d failed" % (messages - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
