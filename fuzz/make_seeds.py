#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz harnesses (fuzz/corpus/<harness>/).

The rest of each corpus is what longer runs from these seeds kept
(libFuzzer -merge=1), named by content like these; files named in words are
inputs on which a harness once reported a fault, kept as found.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ucs4(text):
    return b"".join(struct.pack(">I", ord(c)) for c in text)


def values(*vs):
    return b"".join(struct.pack(">I", v) for v in vs)


def stream(flags, payload, plan=b"", mode=0):
    return struct.pack("<IBB", flags & 0xFFFFFFFF, mode, len(plan)) + plan + payload


def whole(flags, room, payload, mode=0):
    return struct.pack("<IHB", flags & 0xFFFFFFFF, room, mode) + payload


# Plan bytes: 0x00-0xBF convert a piece (the next byte picks the room),
# 0xC0-0xFF an event (flush, reset, flag word, discard, translit, bad
# request, meaningless bit, get requests).
PIECES = bytes([0x01, 0x00, 0x05, 0x03, 0x41, 0x01, 0x42, 0x02, 0x07, 0x10, 0x8F, 0xC8])
EVENTS = bytes([0x41, 0x30, 0xC0, 0x02, 0x42, 0x05, 0xC2, 0x02, 0x03, 0x43, 0x07, 0xC1, 0x01,
                0x44, 0x10, 0xC3, 0x01, 0xC4, 0x01, 0xC5, 0x03, 0xC6, 0x04, 0xC7, 0x45, 0x01])
TEXT = "A中文B~\n" + "\u00b7\u2014\u20ac\ufeff" + "IL--41NI--4e" + "\u3000"
TOKENS = bytes([0x41, 0xC0, 0x10, 0xC5, 0x22, 0x7E, 0x80, 0x82, 0x86, 0xA0, 0x41, 0xA1, 0x4E,
                0xA4, 0x03, 0x8B, 0x0A, 0x99, 0xFF, 0x42])
BAD = values(0x41, 0xD800, 0x4E2D, 0xFFFE, 0x42, 0x110000, 0x80000000, 0) + b"\x00\x00"

FORWARD = [
    stream(0, ucs4(TEXT)),
    stream(0, ucs4(TEXT), PIECES),
    stream(0, TOKENS, EVENTS, mode=1),
    stream(0x0400, ucs4("IL--41IIL--42IL-X"), PIECES),
    stream(0x2400, TOKENS, PIECES, mode=1),
    stream(0x1000, ucs4(TEXT), PIECES),
    stream(0x4000, values(0x20AC, 0x1F600, 0x4E2D, 0x10FFFF, 0x00C0, 0x0101, 0x2603), PIECES),
    stream(0x0302, BAD, EVENTS),
    stream(0x0200, BAD, PIECES),
    stream(0, BAD, PIECES, mode=0b1100),
    stream(0xFFFFFFFF, TOKENS, EVENTS, mode=1),
    stream(0x0080, ucs4(TEXT), PIECES, mode=2),
]

HZ = [b"A~{VP~}B", b"~{VPVP~}\n~~x~{!!~\n!$~}", b"~{\x10~}\x80 ~x~", b"IL--41NI--4e~{IL~}--42",
      b"~{~}~{VP", b"~{V", b"\x00A~{\x00"]
REVERSE = [stream(0, HZ[0]), stream(0, HZ[1], PIECES), stream(0x0002, HZ[2], PIECES),
           stream(0x0100, HZ[2], EVENTS), stream(0x0200, HZ[2], PIECES),
           stream(0x0400, HZ[3], PIECES), stream(0x2400, HZ[3], EVENTS),
           stream(0, HZ[4] + HZ[5], PIECES), stream(0, TOKENS, EVENTS, mode=1),
           stream(0x1200, TOKENS, PIECES, mode=1), stream(0xFFFFFFFF, HZ[6] + HZ[1], EVENTS)]

ICONVSTR = [whole(0, 64, ucs4(TEXT)), whole(0, 5, ucs4(TEXT)), whole(1, 64, values(0x41, 0, 0x42)),
            whole(0, 64, values(0x4E2D, 0, 0x42)), whole(2, 64, BAD), whole(3, 3, BAD),
            whole(0x4203, 40, TOKENS, mode=1), whole(2, 64, ucs4("A中") + b"\x00\x01", 0),
            whole(0, 2, values(0x4E2D)), whole(0, 64, values(0x41, 0xD800, 0x4E2D, 0xD800))]
ICONVSTR_REVERSE = [whole(0, 64, HZ[0]), whole(2, 64, HZ[2]), whole(0, 9, HZ[1]),
                    whole(1, 64, HZ[6]), whole(2, 64, HZ[5]), whole(0, 64, HZ[5]),
                    whole(0, 64, TOKENS, mode=1), whole(3, 0, HZ[0])]


# Reproducers of faults once found, each with the harness that sees it.
# Plan bytes 0x06/0x02 feed 6 or 2 more bytes with room 128 (0xC4).
SPLIT_6_8 = bytes([0x06, 0xC4, 0x02, 0xC4])
REVERSE += [
    stream(0x0400, b"IL--~{~}AA", SPLIT_6_8),           # restoration split after 6 and 8
    stream(0x0400, b"IL--~{~}AA"),
    stream(0x0200, b"~{~x"),                            # "~x" after a shift in one read
    stream(0x0200, b"~}~x"),
    stream(0x0200, b"~{VP~}~{~x"),
    stream(0x0200, b"~{~}" * 5 + b"~x"),                # more escapes than one string spells
    stream(0x0200, b"~{~}" * 40 + b"A~{~}" * 9 + b"~x"),
    stream(0, b"~{*!~}"),                               # an unassigned code
    stream(0x0202, b"~{*!VP~}"),
    stream(0x0200, b"~{*!~}"),
    stream(0, b"~}A~}~{~{VP~}line ~\ncontinued~{~\nVP~}"),  # real HZ: redundant shifts, folding
    stream(0x0200, b"~{" + b"\x80", bytes([0xC0])),     # flush between "~{" and 0x80
    stream(0x0200, b"~{" + b"\x80", bytes([0xC1, 0x01])),
    stream(0x0400, b"AIL-" + b"-41B", bytes([0x04, 0xC4, 0xC2, 0x00, 0x00, 0x04, 0xC4])),
]
# "AIL-", flag word 0, "-41B": the held "IL-" comes before "-41B".
FORWARD += [
    stream(0x0400, ucs4("AIL--41B"), bytes([0x10, 0xC4, 0xC2, 0x00, 0x00, 0x10, 0xC4])),
    stream(0x0400, ucs4("AIL-"), bytes([0x10, 0xC4, 0xC1, 0x01])),  # held, then a reset
    stream(0x0400, ucs4("AIL-X"), bytes([0x10, 0xC4, 0xC0])),        # held, then a flush
]


def roundtrip(control, payload, plan=b""):
    return bytes([control, len(plan)]) + plan + payload


ROUNDTRIP = [
    roundtrip(1, b"IL--~{~}AA"), roundtrip(1, b"~{~x"), roundtrip(1, b"~}~x"),
    roundtrip(1, b"~{~}" * 5 + b"~x", bytes([3, 5, 7])), roundtrip(1, b"~{VP\x80VP~}A\xff~{*!~}"),
    roundtrip(1, b"A~\nB~{~\n~~~}", bytes([1] * 12)),
    roundtrip(0, values(0x41, 0xD800, 0x4E2D, 0x20AC, 0xFFFFFFFF, 0x42)),
    roundtrip(6, values(0x41, 0xD800, 0x4E2D, 0x20AC, 0x1F600, 0x42), bytes([5, 2, 9])),
    roundtrip(2, values(0x20AC, 0x4E2D)), roundtrip(9, TOKENS), roundtrip(14, TOKENS, bytes([1, 2, 3])),
]


def gconv(control, buffer, payload, plan=b""):
    return bytes([control, buffer, len(plan)]) + plan + payload


GCONV = [gconv(0, 200, ucs4(TEXT)), gconv(8, 7, ucs4(TEXT), bytes([3, 1, 2, 5, 0, 9])),
         gconv(1 | 16, 30, BAD[:28]), gconv(2, 200, HZ[1], bytes([1, 4, 1, 2])),
         gconv(3 | 8 | 16, 5, HZ[2]), gconv(4 | 16, 64, HZ[1] + HZ[2]), gconv(8 | 32, 9, ucs4(TEXT)),
         gconv(0 | 16 | 32, 200, BAD), gconv(2 | 16, 3, b"~{*!VP~}~}A~{~{~x~}"),
         gconv(64 | 8 | 4, 12, TOKENS, bytes([2, 2, 2]))]


def host(control, flags, read_size, payload, plan=b""):
    return struct.pack("<BHHB", control, flags, read_size - 1, len(plan)) + plan + payload


HOST = [host(0, 0, 1, ucs4(TEXT)), host(0, 0x0302, 7, BAD, bytes([1, 2, 3])),
        host(1, 0x0200, 3, b"~{~}" * 5 + b"~x", bytes([1, 5, 2])), host(1, 0, 2, HZ[1]),
        host(1, 0x0400, 4, b"IL--~{~}AA", bytes([6, 2])), host(2, 0, 5, ucs4(TEXT)),
        host(3, 0x0002, 9, HZ[2]), host(5, 0x1200, 1, TOKENS, bytes([1] * 20))]


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for s in seeds:
        with open(os.path.join(d, hashlib.sha1(s).hexdigest()[:16]), "wb") as f:
            f.write(s)


write("forward_fuzz", FORWARD)
write("reverse_fuzz", REVERSE)
write("iconvstr_fuzz", ICONVSTR)
write("iconvstr_reverse_fuzz", ICONVSTR_REVERSE)
write("roundtrip_fuzz", ROUNDTRIP)
write("gconv_fuzz", GCONV)
write("host_fuzz", HOST)
