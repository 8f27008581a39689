#!/usr/bin/env python3
"""Compares the UTF-8 modules with CPython's "utf-8" codec.

Usage: utf8_python_crosscheck.py MODULE_DIR

- Random valid text: UTF-8%UCS-4BE reads what CPython wrote, UCS-4BE%UTF-8
  writes what CPython would write.
- Random bytes, biased towards the edges of the format: with illegal input
  replaced, the module replaces exactly the sequences CPython's decoder
  reports, one "?" each (both follow the Unicode Standard's maximal
  subparts).  Allowed differences, applied to CPython's side: U+FFFE and
  U+FFFF are illegal here, a byte-order mark is dropped, and NUL is skipped
  (the whole-buffer flag CB_IGNORE_NUL).
"""
import codecs
import ctypes
import os
import random
import sys

CB_IGNORE_NUL = 0x0001
CB_ILLEGAL_REPLACE_CHAR = 0x0002


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib._icv_iconvstr.restype = ctypes.c_size_t
        self.lib._icv_iconvstr.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                           ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                           ctypes.c_int]

    def convert(self, data, flags):
        room = 4 * len(data) + 16
        out = ctypes.create_string_buffer(room)
        inlen = ctypes.c_size_t(len(data))
        outlen = ctypes.c_size_t(room)
        ret = self.lib._icv_iconvstr(data, ctypes.byref(inlen), out, ctypes.byref(outlen), flags)
        if ret == ctypes.c_size_t(-1).value or inlen.value != 0:
            raise AssertionError("conversion stopped: %r (%d left)" % (data, inlen.value))
        return out.raw[: room - outlen.value]


def random_code_point(rng):
    lo, hi = rng.choice([(0x01, 0x7F), (0x80, 0x7FF), (0x800, 0xFFFF), (0x10000, 0x10FFFF)])
    while True:
        cp = rng.randint(lo, hi)
        if not (0xD800 <= cp <= 0xDFFF) and cp not in (0xFEFF, 0xFFFE, 0xFFFF):
            return cp


# Bytes that make the reader decide something: every kind of lead byte,
# continuation bytes, ASCII, and the second bytes that narrow E0, ED, F0, F4.
POOL = ([0x41, 0x00, 0x7F] + [0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF] + [0xC0, 0xC1, 0xC2, 0xDF] +
        [0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF] + [0xF0, 0xF1, 0xF3, 0xF4] + list(range(0xF5, 0x100)) +
        [0xBB, 0xBE])


def random_bytes(rng):
    out = bytearray()
    for _ in range(rng.randint(1, 24)):
        r = rng.random()
        if r < 0.2:
            out += chr(random_code_point(rng)).encode("utf-8")
        elif r < 0.25:
            out += rng.choice([b"\xef\xbb\xbf", b"\xef\xbf\xbe", b"\xef\xbf\xbf"])
        else:
            out.append(rng.choice(POOL))
    return bytes(out)


def question_mark(err):
    return ("?", err.end)


codecs.register_error("icv_question_mark", question_mark)


def expected_replaced(data):
    text = data.decode("utf-8", errors="icv_question_mark")
    text = text.replace("\ufffe", "?").replace("\uffff", "?")
    text = text.replace("\ufeff", "").replace("\0", "")
    return text.encode("utf-32-be")


def main():
    mdir = sys.argv[1]
    reader = Module(os.path.join(mdir, "UTF-8%UCS-4BE.so"))
    writer = Module(os.path.join(mdir, "UCS-4BE%UTF-8.so"))
    rng = random.Random(13)
    failures = 0

    for _ in range(3000):
        text = "".join(chr(random_code_point(rng)) for _ in range(rng.randint(1, 40)))
        utf8, ucs4 = text.encode("utf-8"), text.encode("utf-32-be")
        got = reader.convert(utf8, 0)
        if got != ucs4:
            failures += 1
            print("read %r: got %s, CPython %s" % (utf8, got.hex(), ucs4.hex()))
        got = writer.convert(ucs4, 0)
        if got != utf8:
            failures += 1
            print("write %s: got %r, CPython %r" % (ucs4.hex(), got, utf8))

    replaced = 0
    for _ in range(20000):
        data = random_bytes(rng)
        want = expected_replaced(data)
        got = reader.convert(data, CB_ILLEGAL_REPLACE_CHAR | CB_IGNORE_NUL)
        replaced += got.count(b"\0\0\0?")
        if got != want:
            failures += 1
            if failures < 20:
                print("replace %s: got %s, CPython %s" % (data.hex(), got.hex(), want.hex()))

    # The random bytes must have reached the replacement at all.
    if replaced < 10000:
        failures += 1
        print("only %d replacements in the random bytes" % replaced)
    print("%d failures, %d replacements compared" % (failures, replaced))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
