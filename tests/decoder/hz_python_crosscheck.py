#!/usr/bin/env python3
"""Decodes real Chinese text, encoded by CPython's "hz" codec, with the
HZ-GB2312 -> UCS-4BE module and compares the characters.

The text comes from the zh_CN message catalogues and manual pages on this
machine.  Usage: hz_python_crosscheck.py MODULE.so.  Exit status 77 (skip)
when the machine has no such text.

Known differences, allowed and counted:
  - GB2312 0x2124 and 0x212A: CPython maps them to U+30FB and U+2015, the
    module to U+00B7 and U+2014.
  - "~" followed by LF in GB2312 mode: CPython rejects it, the module reads
    it as LF and stays in GB2312 mode.  In ASCII mode both take it as a line
    continuation that yields nothing.
"""
import ctypes
import glob
import gzip
import random
import struct
import sys

SKIP = 77
MO_GLOB = "/usr/share/locale/zh_CN/LC_MESSAGES/*.mo"
MAN_GLOB = "/usr/share/man/zh_CN/man*/*.gz"
KNOWN = {"\u30fb": "\u00b7", "\u2015": "\u2014"}
CHUNKED_LIMIT = 60_000  # characters decoded again as one stream in pieces

E2BIG, EINVAL, EILSEQ = 7, 22, 84


def mo_strings(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20:
        return
    for order in "<>":
        magic, _rev, n, _orig, trans = struct.unpack(order + "5I", data[:20])
        if magic == 0x950412DE:
            break
    else:
        return
    for i in range(n):
        length, offset = struct.unpack(order + "2I", data[trans + 8 * i: trans + 8 * i + 8])
        raw = data[offset: offset + length]
        for part in raw.split(b"\0"):  # plural forms
            try:
                text = part.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if text and not text.startswith("Project-Id-Version"):
                yield text


def man_strings(path):
    try:
        text = gzip.decompress(open(path, "rb").read()).decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError):
        return
    yield from text.split("\n\n")


def corpus():
    texts = []
    for path in sorted(glob.glob(MO_GLOB)):
        texts.extend(mo_strings(path))
    for path in sorted(glob.glob(MAN_GLOB)):
        texts.extend(man_strings(path))
    # Only what CPython's HZ can write; that includes every GB2312 character.
    ok = {}

    def encodable(ch):
        if ch not in ok:
            try:
                ch.encode("hz")
                ok[ch] = True
            except UnicodeEncodeError:
                ok[ch] = False
        return ok[ch]

    out = []
    for t in texts:
        kept = "".join(ch for ch in t if encodable(ch))
        if any(ord(ch) >= 0x80 for ch in kept):
            out.append(kept)
    return out


class Decoder:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path, use_errno=True)
        self.lib._icv_open.restype = ctypes.c_void_p
        self.lib._icv_open.argtypes = []
        self.lib._icv_close.argtypes = [ctypes.c_void_p]
        self.lib._icv_iconv.restype = ctypes.c_size_t
        pp = ctypes.POINTER(ctypes.c_void_p)
        sp = ctypes.POINTER(ctypes.c_size_t)
        self.lib._icv_iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
        self.cd = self.lib._icv_open()
        if self.cd is None or self.cd == (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1:
            raise RuntimeError("_icv_open failed")

    def close(self):
        self.lib._icv_close(self.cd)

    def call(self, data, room):
        """One conversion call (data None: flush). Returns (ret, errno, out, left)."""
        out = ctypes.create_string_buffer(room)
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(room)
        if data is None:
            ret = self.lib._icv_iconv(self.cd, None, None, ctypes.byref(op), ctypes.byref(ol))
            left = 0
        else:
            inb = ctypes.create_string_buffer(data, len(data))
            ip = ctypes.c_void_p(ctypes.addressof(inb))
            il = ctypes.c_size_t(len(data))
            ret = self.lib._icv_iconv(self.cd, ctypes.byref(ip), ctypes.byref(il),
                                      ctypes.byref(op), ctypes.byref(ol))
            left = il.value
        err = ctypes.get_errno() if ret == ctypes.c_size_t(-1).value else 0
        return ret, err, out.raw[: room - ol.value], left

    def decode(self, data, pieces=None):
        """Decodes data (in pieces of the given sizes, cycling) and flushes."""
        out = bytearray()
        pending = b""
        pos = 0
        sizes = pieces or [len(data) or 1]
        k = 0
        while pos < len(data):
            n = sizes[k % len(sizes)]
            k += 1
            pending += data[pos: pos + n]
            pos += n
            ret, err, o, left = self.call(pending, 4 * len(pending) + 16)
            out += o
            if ret == ctypes.c_size_t(-1).value and err != EINVAL:
                raise RuntimeError("decoding failed, errno %d, at %r" % (err, pending[-left:][:20]))
            pending = pending[len(pending) - left:]
        if pending:
            raise RuntimeError("incomplete input at the end: %r" % pending)
        ret, err, o, _ = self.call(None, 16)
        if ret != 0 or o:
            raise RuntimeError("flush failed or wrote %r" % o)
        return bytes(out).decode("utf-32-be")


def expected(text):
    return "".join(KNOWN.get(ch, ch) for ch in text)


def check_tilde_lf(dec, failures):
    folded = dec.decode(b"a~\nb")
    if folded != b"a~\nb".decode("hz") or folded != "ab":
        failures.append("'~'+LF in ASCII mode: expected 'ab' as CPython reads it, got %r" % folded)
    got = dec.decode(b"~{VP~\nVP~}")
    if got != "\u4e2d\n\u4e2d":
        failures.append("'~'+LF in GB2312 mode: got %r" % got)
    try:
        py = b"a~\nb".decode("hz")
    except UnicodeDecodeError:
        py = "<error>"
    try:
        py_gb = b"~{VP~\nVP~}".decode("hz")
    except UnicodeDecodeError:
        py_gb = "<error>"
    print("note: '~'+LF, ASCII mode: CPython %r, module %r" % (py, folded))
    print("note: '~'+LF, GB2312 mode: CPython %r, module %r" % (py_gb, got))


def try_decode(dec, data):
    """The module's decoding of data in one call, or None when it fails."""
    ret, err, out, _ = dec.call(data, 4 * len(data) + 16)
    dec.call(None, 16)
    if ret == ctypes.c_size_t(-1).value:
        return None
    return out.decode("utf-32-be")


def check_random(dec, texts, failures):
    """Random mixtures of escapes, letters, pairs and illegal bytes: wherever
    CPython decodes one, the module must decode it to the same characters."""
    rng = random.Random(20240611)
    hanzi = [ch for ch in "".join(texts[:2000]) if ord(ch) >= 0x80 and ch not in KNOWN]
    tokens = [b"A", b"z", b" ", b"\n", b"~~", b"~{", b"~}", b"~x", b"\x80", b"\xff", b"~", b"~\n"]
    both = 0
    for _ in range(6000):
        parts = []
        for _ in range(rng.randint(1, 12)):
            if rng.random() < 0.4 and hanzi:
                parts.append(rng.choice(hanzi).encode("gb2312"))
            else:
                parts.append(rng.choice(tokens))
        data = bytes(b & 0x7F if len(p) == 2 and p[0] >= 0x80 else b for p in parts for b in p)
        try:
            want = data.decode("hz")
        except UnicodeDecodeError:
            continue
        got = try_decode(dec, data)
        both += 1
        if got != expected(want):
            failures.append("random input %r: module %r, CPython %r" % (data, got, want))
            if len(failures) > 20:
                break
    return both


def main():
    if len(sys.argv) != 2:
        print("usage: hz_python_crosscheck.py MODULE.so", file=sys.stderr)
        return 2
    texts = corpus()
    if not texts:
        print("SKIP: no zh_CN message catalogues or manual pages with GB2312 text on this machine")
        return SKIP
    dec = Decoder(sys.argv[1])
    failures = []
    known = {ch: 0 for ch in KNOWN}
    chars = 0
    for text in texts:
        hz = text.encode("hz")
        got = dec.decode(hz)
        want = expected(text)
        chars += len(text)
        for ch in KNOWN:
            known[ch] += text.count(ch)
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            failures.append("text %r...: differs at %d: got %r, want %r"
                            % (text[:30], at, got[at: at + 5], want[at: at + 5]))
            if len(failures) > 20:
                break
    # The same text as one stream, in small pieces that split escapes and pairs.
    py_text = "\n".join(texts)[:CHUNKED_LIMIT]
    hz = py_text.encode("hz")
    for pieces in ([len(hz)], [1], [1, 2, 3, 5, 7], [4096]):
        if dec.decode(hz, pieces) != expected(py_text):
            failures.append("stream decoded in pieces of %r differs" % pieces[:5])
    check_tilde_lf(dec, failures)
    random_ok = check_random(dec, texts, failures)
    dec.close()
    print("checked %d texts, %d characters (a stream of %d HZ bytes in pieces), %d random inputs;"
          " known mapping differences: %s"
          % (len(texts), chars, len(hz), random_ok,
             ", ".join("U+%04X x%d" % (ord(c), n) for c, n in known.items())))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
