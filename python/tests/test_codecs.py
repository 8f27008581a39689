"""The codecs icvhz registers: the registry, errors= against CPython's own
codecs on the same inputs, incremental and stream use, HZ as ICU writes it."""

import codecs
import io
import os
import random
import shutil
import subprocess
import sys

import pytest

import icvhz

# The characters GB2312 lacks that the cases use.
EURO, TAI = "\u20ac", "\u81fa"  # €, 臺 (traditional; 台 in GB2312)


def test_registered_names_and_lookup():
    assert {"icvhz-hz", "icvhz-utf-8", "icvhz-ucs-4be"} <= set(icvhz.codec_names())
    for name in ("icvhz-hz", "ICVHZ-HZ", "icvhz_hz", "icvhz-hz-gb2312", "icvhz-HZ-GB-2312"):
        assert codecs.lookup(name).name == "icvhz-hz"
    assert codecs.lookup("icvhz-utf8").name == "icvhz-utf-8"
    assert codecs.lookup("icvhz-ucs-4").name == "icvhz-ucs-4be"
    assert codecs.lookup("hz").name == "hz"  # Python's own keeps its name
    with pytest.raises(LookupError):
        codecs.lookup("icvhz-gbk")
    # The modules were found by absolute path.
    assert all(d.startswith("/") for d in icvhz.module_dirs())


def test_real_text_round_trip_matches_cpython(real_lines, tmp_path):
    text = "\n".join(real_lines) + "\n"
    hz = text.encode("icvhz-hz")
    assert hz == text.encode("hz")
    assert hz.decode("icvhz-hz") == text
    assert codecs.decode(hz, "icvhz-hz") == text
    # Per line too, where each line closes its own run.
    for line in real_lines[:500]:
        assert line.encode("icvhz-hz") == line.encode("hz")
        assert line.encode("hz").decode("icvhz-hz") == line
    # The other encodings, against Python's.
    assert text.encode("icvhz-utf-8") == text.encode("utf-8")
    assert text.encode("utf-8").decode("icvhz-utf-8") == text
    assert text.encode("icvhz-ucs-4be") == text.encode("utf-32-be")
    assert text.encode("utf-32-be").decode("icvhz-ucs-4be") == text
    # open() with the codec name: TextIOWrapper over the incremental codecs.
    p = tmp_path / "t.hz"
    with open(p, "w", encoding="icvhz-hz", newline="") as f:
        for line in real_lines[:300]:
            f.write(line + "\n")
    want = "".join(x + "\n" for x in real_lines[:300])
    assert p.read_bytes() == want.encode("hz")
    with open(p, encoding="icvhz-hz", newline="") as f:
        assert f.read() == want
    # iterencode / iterdecode, a character and a byte at a time.
    sample = "\n".join(real_lines[:50])
    assert b"".join(codecs.iterencode(iter(sample), "icvhz-hz")) == sample.encode("hz")
    data = sample.encode("hz")
    assert "".join(codecs.iterdecode((data[i:i + 1] for i in range(len(data))), "icvhz-hz")) == sample


# (text, handler) for encoding; CPython's hz gives the oracle.  A custom
# handler that skips ahead checks that its position is used.
def _skip_two(exc):
    return "<%d>" % exc.start, min(exc.start + 2, len(exc.object))


codecs.register_error("test-icvhz-skip-two", _skip_two)
codecs.register_error("test-icvhz-bytes", lambda exc: (b"##", exc.end))
# A handler that encodes with our codec itself while ours is in the middle.
codecs.register_error("test-icvhz-reenter", lambda exc: ("<%s>" % "中文".encode("icvhz-hz").decode(), exc.end))

ENCODE_TEXTS = [
    "A中" + EURO + "B",
    EURO + EURO + "中文" + TAI,
    "中文" + EURO,
    "~" + EURO + "~~",
    "\ud800中",  # a lone surrogate
    "中" + EURO + "x" + TAI + "中",
]
ENCODE_HANDLERS = ["ignore", "replace", "backslashreplace", "xmlcharrefreplace", "namereplace",
                   "test-icvhz-skip-two", "test-icvhz-reenter"]


@pytest.mark.parametrize("text", ENCODE_TEXTS)
def test_encode_errors_match_cpython(text):
    with pytest.raises(UnicodeEncodeError) as ours:
        text.encode("icvhz-hz")
    with pytest.raises(UnicodeEncodeError) as theirs:
        text.encode("hz")
    assert (ours.value.start, ours.value.end, ours.value.object) == \
        (theirs.value.start, theirs.value.end, theirs.value.object)
    assert ours.value.encoding == "icvhz-hz"
    for h in ENCODE_HANDLERS:
        try:
            want = text.encode("hz", h)
        except UnicodeEncodeError:
            with pytest.raises(UnicodeEncodeError):
                text.encode("icvhz-hz", h)
            continue
        assert text.encode("icvhz-hz", h) == want, h


def test_encode_handler_bytes_and_bad_results():
    # Raw bytes from a handler are written outside the GB2312 run, so that
    # they read back as themselves (CPython's hz writes them inside it).
    out = ("中" + EURO + "中").encode("icvhz-hz", "test-icvhz-bytes")
    assert out == b"~{VP~}##~{VP~}"
    assert out.decode("icvhz-hz") == "中##中"
    codecs.register_error("test-icvhz-far", lambda exc: ("", 99))
    with pytest.raises(IndexError):
        EURO.encode("icvhz-hz", "test-icvhz-far")
    codecs.register_error("test-icvhz-unencodable", lambda exc: (TAI, exc.end))
    with pytest.raises(UnicodeEncodeError) as e:
        ("a" + EURO).encode("icvhz-hz", "test-icvhz-unencodable")
    assert (e.value.start, e.value.end) == (1, 2)
    with pytest.raises(LookupError):
        EURO.encode("icvhz-hz", "no-such-handler")
    assert "abc".encode("icvhz-hz", "no-such-handler") == b"abc"  # looked up only when needed


DECODE_CASES = [  # HZ bytes that CPython's hz reads the same way
    b"a\x80b",
    b"a\x80\x80b~{VP~}",
    b"~{VP\x80\x80VP~}",
    b"~{VP\xffND~}x",
    b"~{V",
    b"abc~",
    b"~{VPN",
]
DECODE_HANDLERS = ["ignore", "replace", "backslashreplace", "surrogateescape", "icvhz-hex"]


@pytest.mark.parametrize("data", DECODE_CASES)
def test_decode_errors_match_cpython(data):
    with pytest.raises(UnicodeDecodeError) as ours:
        data.decode("icvhz-hz")
    with pytest.raises(UnicodeDecodeError) as theirs:
        data.decode("hz")
    assert (ours.value.start, ours.value.end, ours.value.reason) == \
        (theirs.value.start, theirs.value.end, theirs.value.reason)
    for h in DECODE_HANDLERS:
        # CPython's hz calls our registered icvhz-hex handler; ours sets a flag bit.
        try:
            want = data.decode("hz", h)
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                data.decode("icvhz-hz", h)
            continue
        assert data.decode("icvhz-hz", h) == want, h


@pytest.mark.parametrize("data", [b"\xc0\xafA", b"\xe4\xb8A\xed\xa0\x80", b"ok\xf4\x90\x80\x80", b"\xe4\xb8"])
def test_utf8_decode_errors_match_cpython(data):
    with pytest.raises(UnicodeDecodeError) as ours:
        data.decode("icvhz-utf-8")
    with pytest.raises(UnicodeDecodeError) as theirs:
        data.decode("utf-8")
    assert (ours.value.start, ours.value.end) == (theirs.value.start, theirs.value.end)
    for h in ("ignore", "replace", "backslashreplace", "surrogateescape"):
        assert data.decode("icvhz-utf-8", h) == data.decode("utf-8", h), h


def test_surrogates_through_handlers():
    raw = b"caf\xe9 \x80"
    s = raw.decode("icvhz-hz", "surrogateescape")
    assert s == raw.decode("hz", "surrogateescape")
    assert s.encode("icvhz-hz", "surrogateescape") == raw
    assert "x\udcff".encode("icvhz-utf-8", "surrogateescape") == b"x\xff"
    with pytest.raises(UnicodeEncodeError) as e:
        "ab\ud800".encode("icvhz-utf-8")
    assert (e.value.start, e.value.end) == (2, 3)
    assert "ab\ud800c".encode("icvhz-utf-8", "replace") == "ab\ud800c".encode("utf-8", "replace")


def test_hex_spelling_and_round_trip():
    assert ("a" + EURO).encode("icvhz-hz", "icvhz-hex") == b"aNI--E2NI--82NI--AC"
    assert b"a\x80".decode("icvhz-hz", "icvhz-hex") == "aIL--80"
    # Hex strings in the text are written as their bytes.
    assert "xIL--80NI--41".encode("icvhz-hz", "icvhz-hex") == b"x\x80A"
    # Illegal bytes anywhere between the characters of HZ as a writer
    # writes it come back byte for byte.
    rnd = random.Random(23)
    alphabet = "AB~ 中文编码\n"
    for _ in range(3000):
        text = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 10)))
        enc = codecs.getincrementalencoder("icvhz-hz")()
        parts = [enc.encode(c) for c in text] + [enc.encode("", True)]
        data = b"".join((bytes([rnd.choice((0x80, 0xA1, 0xFF))]) if rnd.random() < 0.4 else b"") + p
                        for p in parts)
        assert data.decode("icvhz-hz", "icvhz-hex").encode("icvhz-hz", "icvhz-hex") == data, data
    # Other codecs use the same spelling through the handler.
    assert b"a\xff".decode("ascii", "icvhz-hex") == "aIL--FF"
    assert EURO.encode("ascii", "icvhz-hex") == b"NI--E2NI--82NI--AC"


def test_translit():
    assert ("臺灣" + EURO + "込").encode("icvhz-hz", "icvhz-translit") == ("台湾EUR?").encode("hz")
    # The module leaves the rest of the policy alone: what GB2312 has is exact.
    assert "中文".encode("icvhz-hz", "icvhz-translit") == "中文".encode("hz")
    assert EURO.encode("latin-1", "icvhz-translit") == b"?"


# Texts for the split tests: runs opened and closed, "~~", line feeds in
# and out of runs, and the redundant shifts other writers leave.
SPLIT_TEXTS = [
    b"A~{VPND~}B",
    b"~}~~A~{~~VP~}",  # as ICU writes: a leading "~}", "~~" inside a run
    b"x~{VP~}~\n~{ND~}\n~~~{;6S-~}",
    b"~{VP~\nND~}",
    b"\xe4\xb8\xad~",
]


@pytest.mark.parametrize("data", SPLIT_TEXTS[:4])
def test_incremental_decode_at_every_split(data):
    whole = data.decode("icvhz-hz")
    for i in range(len(data) + 1):
        for j in range(i, len(data) + 1):
            d = codecs.getincrementaldecoder("icvhz-hz")()
            got = d.decode(data[:i]) + d.decode(data[i:j]) + d.decode(data[j:], final=True)
            assert got == whole, (data, i, j)
    # State and held bytes survive getstate/setstate, as TextIOWrapper.tell needs.
    for i in range(len(data) + 1):
        d = codecs.getincrementaldecoder("icvhz-hz")()
        head = d.decode(data[:i])
        state = d.getstate()
        d2 = codecs.getincrementaldecoder("icvhz-hz")()
        d2.setstate(state)
        assert head + d2.decode(data[i:], final=True) == whole, (data, i)


def test_incremental_decode_held_bytes_and_errors():
    d = codecs.getincrementaldecoder("icvhz-hz")()
    assert d.decode(b"~{V") == ""
    d2 = codecs.getincrementaldecoder("icvhz-hz")()
    d2.setstate(d.getstate())
    assert d.decode(b"P~") == "中"
    assert d.decode(b"}", final=True) == ""
    assert d2.decode(b"PND~}", final=True) == "中文"
    d = codecs.getincrementaldecoder("icvhz-hz")()
    assert d.decode(b"~{V") == ""
    with pytest.raises(UnicodeDecodeError) as e:
        d.decode(b"", final=True)
    assert e.value.reason == "incomplete multibyte sequence"
    u = codecs.getincrementaldecoder("icvhz-utf-8")()
    assert [u.decode(bytes([b])) for b in "中".encode()] == ["", "", "中"]


def test_incremental_encode_carries_the_run():
    text = "A中文~B" + "编码" * 3
    e = codecs.getincrementalencoder("icvhz-hz")()
    assert b"".join(e.encode(c) for c in text) + e.encode("", final=True) == text.encode("hz")
    e = codecs.getincrementalencoder("icvhz-hz")()
    assert e.encode("中") == b"~{VP"
    assert e.encode("文", final=True) == b"ND~}"
    # A hex string cut between two chunks is still one.
    e = codecs.getincrementalencoder("icvhz-hz")("icvhz-hex")
    assert e.encode("aIL--") + e.encode("8") + e.encode("0b", final=True) == b"a\x80b"


class OneByteReader(io.RawIOBase):
    def __init__(self, data):
        self.data, self.pos = data, 0

    def readable(self):
        return True

    def readinto(self, b):
        if self.pos >= len(self.data):
            return 0
        b[0] = self.data[self.pos]
        self.pos += 1
        return 1


def test_text_io_over_one_byte_reads(real_lines):
    text = "\n".join(real_lines[:200]) + "\n~~ ~{VP~}\n"
    for enc in ("icvhz-hz", "icvhz-utf-8"):
        data = text.encode(enc)
        f = io.TextIOWrapper(io.BufferedReader(OneByteReader(data), buffer_size=1), encoding=enc, newline="")
        assert f.read() == text
        sock_like = io.TextIOWrapper(OneByteReader(data), encoding=enc, newline="")
        assert "".join(iter(lambda: sock_like.read(1), "")) == text


def test_text_io_tell_and_seek_inside_runs(tmp_path):
    p = tmp_path / "s.hz"
    lines = ["中文第一行\n", "second 第二\n", "第三行~\n", "end\n"]
    p.write_bytes("".join(lines).encode("hz"))
    with open(p, encoding="icvhz-hz", newline="") as f:
        marks = []
        while True:
            pos = f.tell()
            line = f.readline()
            if not line:
                break
            marks.append((pos, line))
        assert [m[1] for m in marks] == lines
        for pos, line in reversed(marks):
            f.seek(pos)
            assert f.readline() == line


def test_stream_reader_and_writer(real_lines):
    text = "\n".join(real_lines[:100])
    buf = io.BytesIO()
    w = codecs.getwriter("icvhz-hz")(buf)
    for piece in (text[i:i + 7] for i in range(0, len(text), 7)):
        w.write(piece)
    w.reset()
    assert buf.getvalue() == text.encode("hz")
    r = codecs.getreader("icvhz-hz")(io.BytesIO(buf.getvalue()))
    got = []
    while True:
        chunk = r.read(5)
        if not chunk:
            break
        got.append(chunk)
    assert "".join(got) == text
    r = codecs.getreader("icvhz-hz")(io.BytesIO(b"ok~{V"))
    with pytest.raises(UnicodeDecodeError):
        while r.read(2):
            pass


def test_icu_written_hz(real_lines, tmp_path):
    uconv = shutil.which("uconv")
    if not uconv:
        pytest.skip("no uconv (icu-devtools)")
    # ICU writes "~" inside a run as "~~", which CPython's hz rejects.
    text = "\n".join(real_lines[:2000]) + "\n中~文 ~~\n"
    src = tmp_path / "in.txt"
    src.write_text(text, encoding="utf-8")
    hz = subprocess.run([uconv, "-f", "utf-8", "-t", "HZ", str(src)], check=True, capture_output=True).stdout
    assert b"~{" in hz
    assert hz.decode("icvhz-hz") == text
    d = codecs.getincrementaldecoder("icvhz-hz")()
    assert "".join(d.decode(hz[i:i + 3]) for i in range(0, len(hz), 3)) + d.decode(b"", True) == text


def test_bytes_like_input_and_threads():
    import threading
    data = ("中文" * 50000).encode("hz")
    assert bytearray(data).decode("icvhz-hz") == memoryview(data).tobytes().decode("hz")
    assert codecs.decode(memoryview(data), "icvhz-hz") == "中文" * 50000
    results = []

    def work():
        for _ in range(20):
            results.append(data.decode("icvhz-hz") == "中文" * 50000)
    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert results == [True] * 80


# Each kind of str storage, and a str that must widen part way: at the
# ends of the 16-character blocks the byte swaps take, and past the first
# call's worth of output.
def _kind_texts():
    blocks = {"ascii": "abc~{x", "latin1": "caf\xe9\xb0", "bmp": "中文\u00b0\uff01", "astral": "\U0001f600\U00020000"}
    for name, alphabet in blocks.items():
        for n in (0, 1, 15, 16, 17, 33, 70):
            yield name, "".join(alphabet[i % len(alphabet)] for i in range(n))
    for wide in ("\xe9", "中", "\U0001f600"):
        for at in (0, 15, 16, 17, 40000):
            yield "widen", "a" * at + wide + "b" * 20 + wide
    yield "latin1-after-bmp", "\xe9" * 17 + "中" + "\xe9" * 40000


@pytest.mark.parametrize("label,text", list(_kind_texts()))
def test_every_str_kind_round_trips(label, text):
    assert text.encode("icvhz-utf-8") == text.encode("utf-8"), label
    assert text.encode("icvhz-ucs-4be") == text.encode("utf-32-be"), label
    # == compares the storage kind first, so a str of the wrong kind fails too.
    assert text.encode("utf-8").decode("icvhz-utf-8") == text, label
    assert text.encode("utf-32-be").decode("icvhz-ucs-4be") == text, label
    gb = "".join(c for c in text if c in "abcx{\xe9\xb0中文\uff01")
    assert gb.encode("icvhz-hz") == gb.encode("hz")
    assert gb.encode("hz").decode("icvhz-hz") == gb


def test_hz_decoding_gives_the_narrowest_kind():
    # GB2312 holds Latin-1 letters: a text of them alone is a 1-byte str.
    for text in ("\xb0\xe0\xe9", "x" * 30 + "\xb0", "中" + "x" * 30):
        got = text.encode("hz").decode("icvhz-hz")
        assert got == text and sys.getsizeof(got) == sys.getsizeof(text)


OOM_SCRIPT = r"""
import codecs, resource, sys
import icvhz

big_hz = b"a" * (24 << 20)
big_text = "中" * (24 << 20)
dec = codecs.getincrementaldecoder("icvhz-hz")()
dec.decode(b"~{V")
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 20), resource.RLIM_INFINITY))
cases = {
    "decode": lambda: big_hz.decode("icvhz-hz"),
    "encode": lambda: big_text.encode("icvhz-hz"),
    "incremental": lambda: dec.decode(big_hz),
    "convert": lambda: icvhz.convert(big_hz, "HZ-GB2312", "UTF-8"),
}
for name, fn in cases.items():
    try:
        fn()
        print(name, "no error")
    except MemoryError:
        print(name, "MemoryError")
    except Exception as e:
        print(name, type(e).__name__, e)
    # The codecs still work afterwards.
    assert "中a".encode("icvhz-hz").decode("icvhz-hz") == "中a"
"""


def test_out_of_memory_is_memory_error():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", OOM_SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:-1] == [f"{n} MemoryError" for n in ("decode", "encode", "incremental", "convert")]
