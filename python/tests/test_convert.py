"""icvhz.convert(): bytes to bytes with icvconv's options, against icvconv
itself on the same input."""

import subprocess

import pytest

import icvhz

EURO = "\u20ac"


def run_icvconv(icvconv, data, *args):
    r = subprocess.run([icvconv, *args], input=data, capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode()


CASES = [  # (data, from, to, convert() options, icvconv options)
    ("中文 A~B".encode(), "UTF-8", "HZ-GB2312", {}, []),
    (("中" + EURO + "臺").encode(), "UTF-8", "HZ", {}, []),  # stops at the euro, as icvconv
    (("中" + EURO + "臺").encode(), "UTF-8", "HZ", {"replace_char": True}, ["--replace-char"]),
    (("中" + EURO + "臺").encode(), "UTF-8", "HZ", {"discard": True}, ["-c"]),
    (("中" + EURO).encode(), "UTF-8", "HZ", {"replace_hex": True}, ["--replace-hex"]),
    (("臺灣" + EURO).encode(), "UTF-8", "HZ", {"translit": True}, ["--translit"]),
    (("臺灣" + EURO).encode(), "UTF-8", "HZ-GB2312//TRANSLIT", {}, []),
    (b"a\x80b~{VP~}", "HZ", "UTF-8", {"replace_char": True}, ["--replace-char"]),
    (b"a\x80b~{VP~}", "HZ", "UTF-8", {"replace_hex": True}, ["--replace-hex"]),
    (b"aNI--E2NI--82NI--AC", "HZ", "UTF-8", {"restore_hex": True}, ["--restore-hex"]),
    (b"\x00\x00N-\x00\x00\x00A", "UCS-4BE", "HZ", {}, []),
    ("中文".encode(), "UTF-8", "UCS-4BE", {}, []),
    (b"~{VPND~}", "HZ", "UCS-4BE", {"flags": 0x0100}, ["--flags", "0x0100"]),
]


@pytest.mark.parametrize("data,from_,to,opts,args", CASES)
def test_convert_matches_icvconv(icvconv, data, from_, to, opts, args):
    rc, want, err = run_icvconv(icvconv, data, "-f", from_, "-t", to, *args)
    assert rc in (0, 1)
    if "cannot convert" in err:
        # Both stop at the character the target lacks, with the same text before it.
        with pytest.raises(icvhz.ConversionError) as e:
            icvhz.convert(data, from_, to, **opts)
        assert e.value.output == want
        return
    out, replaced, illegal = icvhz.convert(data, from_, to, counts=True, **opts)
    assert out == want
    assert (rc == 1) == bool(replaced or illegal)


def test_illegal_input_raises_with_icvconvs_offset(icvconv):
    data = "中文".encode() + b"\xc0\xaf" + "x".encode()
    rc, partial, err = run_icvconv(icvconv, data, "-f", "UTF-8", "-t", "HZ")
    assert rc == 1
    with pytest.raises(icvhz.ConversionError) as e:
        icvhz.convert(data, "UTF-8", "HZ")
    assert e.value.offset == 6 and e.value.offset_exact
    assert "byte offset 6" in err
    assert e.value.output == partial
    with pytest.raises(icvhz.ConversionError) as e:
        icvhz.convert(b"A~{VP~}~{V", "HZ", "UTF-8")
    assert e.value.offset == 9  # icvconv's offset of the cut character


def test_bad_requests():
    with pytest.raises(LookupError):
        icvhz.convert(b"x", "UTF-8", "GBK")
    with pytest.raises(ValueError):
        icvhz.convert(b"x", "UTF-8", "HZ//NOPE")
    with pytest.raises(LookupError):
        icvhz.convert(b"x", "UTF-8", "HZ", module_dirs=["/nonexistent"])
    assert icvhz.convert(b"", "UTF-8", "HZ") == b""
    assert icvhz.convert(bytearray(b"ab"), "UTF-8", "HZ") == b"ab"
