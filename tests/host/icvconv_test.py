#!/usr/bin/env python3
"""End-to-end tests of icvconv: run the built program as a user would.

Run one group: icvconv_test.py Errors   (the groups are the TestCase classes)
Environment: ICVCONV (the program), ICV_BUILD_MODULE_DIR, ICV_SOURCE_DIR, and
ICV_GCONV_DIR (the gconv bridge's build directory, empty when it is not built).
"""

import contextlib
import glob
import gettext
import gzip
import os
import pty
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["ICVCONV"]
MODULE_DIR = os.environ["ICV_BUILD_MODULE_DIR"]
SOURCE_DIR = os.environ["ICV_SOURCE_DIR"]
GCONV_DIR = os.environ.get("ICV_GCONV_DIR", "")

ZH = "中文"  # both in GB2312: ~{VPND~}
ZH_HZ = b"~{VPND~}"
# Characters whose GB2312 mapping differs between Python's codec and the
# module's table; texts used with the oracle leave them out.
ORACLE_DIFFERS = "\u00b7\u2014\u30fb\u2015"


def hz(text):
    """Python's codec as the oracle, a line at a time: on long strings it loses a
    "~" past an internal buffer boundary, so its output is checked by decoding."""
    out = b"".join(line.encode("hz") for line in text.splitlines(keepends=True))
    assert out.decode("hz") == text, "the oracle failed on this text"
    return out


def run(args, stdin=b"", env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    e = {k: v for k, v in os.environ.items() if k != "ICV_MODULE_PATH"}
    e.update(env or {})
    return subprocess.run([TOOL] + list(args), input=stdin if isinstance(stdin, bytes) else None,
                          stdin=None if isinstance(stdin, bytes) else stdin,
                          stdout=stdout, stderr=stderr, env=e, timeout=120)


def ucs4(text):
    return text.encode("utf-32-be")


def read_pty(args, env=None):
    """Runs the tool with standard error on a pseudo-terminal; returns (status, what it showed)."""
    master, slave = pty.openpty()
    try:
        r = run(args, stderr=slave, env=env)
        os.close(slave)
        slave = -1
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    return r.returncode, shown.replace(b"\r\n", b"\n")


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="icvconv_test_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class Basics(TempDir):
    def test_conversions_both_ways_and_through_utf8(self):
        text = "Hello, 世界! ~ 中文\n"
        hz_text = hz(text)
        cases = [
            ("UTF-8", "HZ-GB2312", text.encode(), hz_text),
            ("HZ-GB2312", "UTF-8", hz_text, text.encode()),
            ("UCS-4BE", "HZ-GB2312", ucs4(text), hz_text),
            ("HZ-GB2312", "UCS-4BE", hz_text, ucs4(text)),
            ("UTF-8", "UCS-4BE", "a\u00e9\U0001F600".encode(), ucs4("a\u00e9\U0001F600")),
            ("UCS-4BE", "UTF-8", ucs4("a\u00e9\U0001F600"), "a\u00e9\U0001F600".encode()),
            # Names are matched without case.
            ("utf8", "hz-gb2312", text.encode(), hz_text),
        ]
        for src, dst, data, want in cases:
            with self.subTest(src=src, dst=dst):
                r = run(["-f", src, "-t", dst], data)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout, want)

    def test_files_stdin_dash_and_output_file(self):
        a = self.file("a.txt", "甲 a\n".encode())
        b = self.file("b.txt", "乙 b\n".encode())
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", a, "-", b], "丙\n".encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, hz("甲 a\n丙\n乙 b\n"))
        out = os.path.join(self.dir, "out.hz")
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", out, a, b], "丙\n".encode())
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), hz("甲 a\n乙 b\n"))

    def test_each_file_is_a_stream_of_its_own(self):
        # A file that ends inside a GB2312 run is closed before the next one.
        a = self.file("a.hz", b"~{VP")
        b = self.file("b.hz", b"a")
        r = run(["-f", "HZ-GB2312", "-t", "UTF-8", a, b])
        self.assertEqual((r.returncode, r.stdout), (0, "中a".encode()))
        a = self.file("a.txt", "中".encode())
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", a, a])
        self.assertEqual(r.stdout, b"~{VP~}~{VP~}")

    def test_version(self):
        r = run(["--version"])
        self.assertRegex(r.stdout.decode(), r"^icvconv \(icvhz\) \d+\.\d+\.\d+\n$")

    def test_empty_input(self):
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312"], b"")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))


def listed(stdout):
    """The conversions of an -l listing: the lines before the other names."""
    return stdout.decode().split("\n\n")[0].splitlines()


def encoded(text, encoding):
    return {"HZ-GB2312": hz, "UCS-4BE": ucs4, "UTF-8": str.encode}[encoding](text)


class Names(TempDir):
    # (typed FROM, typed TO, the encodings they name)
    FORMS = [
        ("HZ", "UTF-8", "HZ-GB2312", "UTF-8"),
        ("HZ-GB-2312", "UTF-8", "HZ-GB2312", "UTF-8"),
        ("hz-gb-2312", "UTF8", "HZ-GB2312", "UTF-8"),
        ("hz", "utf8", "HZ-GB2312", "UTF-8"),
        ("UTF8", "HZ", "UTF-8", "HZ-GB2312"),
        ("utf-8", "Hz-Gb-2312", "UTF-8", "HZ-GB2312"),
        ("UCS-4", "hz", "UCS-4BE", "HZ-GB2312"),
        ("HZ-GB-2312", "ucs4", "HZ-GB2312", "UCS-4BE"),
    ]

    def test_every_name_form_converts_as_through_the_gconv_bridge(self):
        text = "Hello, 世界! ~ 中文\n"
        iconv = shutil.which("iconv") if GCONV_DIR else None
        for src, dst, src_enc, dst_enc in self.FORMS:
            with self.subTest(src=src, dst=dst):
                data, want = encoded(text, src_enc), encoded(text, dst_enc)
                r = run(["-f", src, "-t", dst], data)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", want))
                if iconv:
                    g = subprocess.run([iconv, "-f", src, "-t", dst], input=data, capture_output=True,
                                       env=dict(os.environ, GCONV_PATH=GCONV_DIR), timeout=60)
                    self.assertEqual((g.returncode, g.stdout), (0, want), g.stderr)

    def test_translit_and_ignore_suffixes_are_the_options(self):
        data = "a臺€😀b".encode() + b"\xff" + "中c".encode()
        cases = [
            # (typed TO, the options it stands for)
            ("HZ-GB2312//TRANSLIT", ["--translit"]),
            ("HZ-GB2312//IGNORE", ["-c"]),
            ("hz//translit//ignore", ["-c", "--translit"]),
            ("HZ-GB-2312//IGNORE,TRANSLIT", ["-c", "--translit"]),
            ("HZ-GB2312//", []),
        ]
        for typed, args in cases:
            with self.subTest(to=typed):
                r = run(["-v", "-f", "UTF-8", "-t", typed], data)
                ref = run(["-v", "-f", "UTF-8", "-t", "HZ-GB2312"] + args, data)
                self.assertEqual((r.returncode, r.stdout), (ref.returncode, ref.stdout))
                flags = re.search(rb"flags: (0x[0-9A-F]+)", r.stderr)
                self.assertEqual(flags.group(1), re.search(rb"flags: (0x[0-9A-F]+)", ref.stderr).group(1))
        # On the source name, as in iconv(1), the suffixes change nothing.
        r = run(["-v", "-f", "UTF-8//IGNORE", "-t", "HZ"], b"a")
        self.assertEqual((r.returncode, r.stdout), (0, b"a"))
        self.assertIn(b"flags: 0x10000", r.stderr)
        r = run(["-f", "UTF-8", "-t", "HZ//TRANSLT"], b"a")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b'unknown suffix "TRANSLT" in "HZ//TRANSLT"', r.stderr)

    def test_unknown_name_is_reported_as_typed_with_the_directories(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        for args, typed in [(["-f", "utf8", "-t", "EBCDIC-US"], "EBCDIC-US"),
                            (["-f", "No-Such-Set", "-t", "hz"], "No-Such-Set"),
                            (["--module-dir", empty, "-f", "hz", "-t", "utf8"], "hz")]:
            with self.subTest(args=args):
                r = run(args, b"a")
                msg = r.stderr.decode()
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertIn("no conversion from %s to %s" % (args[-3], args[-1]), msg)
                self.assertIn(empty if empty in args else MODULE_DIR, msg)
                self.assertIn(typed, msg)
                self.assertNotIn(".so", msg)
                self.assertNotIn("%", msg)

    def test_list_shows_every_conversion_and_the_other_names(self):
        r = run(["-l"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        conversions = listed(r.stdout)
        self.assertEqual(conversions, ["HZ-GB2312 -> HZ-GB2312", "HZ-GB2312 -> UCS-4BE", "HZ-GB2312 -> UTF-8",
                                       "UCS-4BE -> HZ-GB2312", "UCS-4BE -> UTF-8", "UTF-8 -> HZ-GB2312",
                                       "UTF-8 -> UCS-4BE", "UTF-8 -> UTF-8"])
        self.assertIn("\nThrough the C library's iconv(3), by UTF-8, for every ENCODING that iconv -l lists:\n"
                      "HZ-GB2312 -> ENCODING\nUCS-4BE -> ENCODING\nENCODING -> HZ-GB2312\nENCODING -> UCS-4BE\n",
                      r.stdout.decode())
        self.assertIn("\nOther names:\nHZ-GB2312: HZ, HZ-GB-2312, HZGB, HZ-GB, HZGB2312\n", r.stdout.decode())
        self.assertIn("\nUTF-8: UTF8\n", r.stdout.decode())
        # What is listed converts.
        for line in conversions:
            src, dst = line.split(" -> ")
            with self.subTest(conversion=line):
                c = run(["-f", src, "-t", dst], encoded("a中", src))
                self.assertEqual((c.returncode, c.stdout), (0, encoded("a中", dst)))
        # Every other name listed is a name the tool takes.
        for line in r.stdout.decode().split("Other names:\n")[1].splitlines():
            name, aliases = line.split(": ")
            for alias in aliases.split(", "):
                with self.subTest(alias=alias):
                    other = "UTF-8" if name != "UTF-8" else "UCS-4BE"
                    c = run(["-f", alias, "-t", other], encoded("a中", name))
                    self.assertEqual((c.returncode, c.stdout), (0, encoded("a中", other)))

    def test_list_without_modules_says_so(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        r = run(["--module-dir", empty, "-l"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "icvconv: no conversion modules found in %s\n" % empty)
        self.assertEqual(r.stdout, b"")


class Options(TempDir):
    def flags_of(self, args, src="UTF-8", dst="HZ-GB2312"):
        r = run(["-v", "-f", src, "-t", dst] + args, b"")
        m = re.search(rb"flags: (0x[0-9A-F]+)", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        return int(m.group(1), 16)

    def test_options_map_to_the_flag_word(self):
        cases = [
            # A character TO lacks stops (0x10000) unless replaced or transliterated.
            ([], 0x10000),
            (["-c"], 0x10900),
            (["--replace-char"], 0x0002),
            (["--replace-hex"], 0x11200),
            (["--restore-hex"], 0x12400),
            (["--translit"], 0x24000),
            (["--flags", "0x10"], 0x10010),
            (["--flags=4096", "-c"], 0x11900),
            (["--flags", "0xFFFFFFFF"], 0xFFFFFFFF),
            (["--flags", "4294967295"], 0xFFFFFFFF),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.flags_of(args), want)

    def test_policies_through_the_modules(self):
        euro = "\u20ac".encode()
        cases = [
            # (args, from, to, input, output, status)
            ([], "UTF-8", "HZ-GB2312", b"a" + euro + b"b", b"a", 1),
            (["--replace-char"], "UTF-8", "HZ-GB2312", b"a" + euro + b"\xffb", b"a??b", 1),
            (["-c"], "UTF-8", "HZ-GB2312", b"a\xff" + euro + "中".encode() + b"b", b"a~{VP~}b", 1),
            (["-c"], "HZ-GB2312", "UTF-8", b"a\x80~{VP\x80~}b", "a中b".encode(), 1),
            (["-c"], "UTF-8", "HZ-GB2312", "a\ufffe".encode(), b"a", 1),  # dropped by the module
            # C0 and AF are each one illegal byte.
            (["--replace-char"], "UTF-8", "HZ-GB2312", b"a\xc0\xafb", b"a??b", 1),
            (["--replace-char"], "UTF-8", "HZ-GB2312", b"\xe4\xb8A", b"?A", 1),
            (["--replace-char"], "UTF-8", "UCS-4BE", b"\xf5\x80\xf6\xf7\xbf\xbf\xbfb", ucs4("???????b"), 1),
            ([], "UTF-8", "UCS-4BE", b"\xe0\xa0\x80", ucs4("\u0800"), 0),
            ([], "UCS-4BE", "UTF-8", ucs4("\u0800"), b"\xe0\xa0\x80", 0),
            (["--replace-char"], "HZ-GB2312", "UCS-4BE", b"a\x80b", ucs4("a?b"), 1),
            # A character HZ-GB2312 lacks is spelt by its UTF-8 bytes.
            (["--replace-hex"], "UTF-8", "HZ-GB2312", b"a\xff" + euro, b"aIL--FFNI--E2NI--82NI--AC", 1),
            (["--replace-hex"], "HZ-GB2312", "UTF-8", b"a\x80", b"aIL--80", 1),
            (["--replace-hex"], "UCS-4BE", "UTF-8", ucs4("a") + b"\x00\x11\x00\x00", b"aNI--00NI--11NI--00NI--00", 1),
            (["--restore-hex"], "UTF-8", "HZ-GB2312", b"xIL--41yNI--42z", b"xAyBz", 0),
            (["--restore-hex"], "HZ-GB2312", "UTF-8", b"aIL--FF~{VP~}NI--E2NI--82NI--AC", b"a\xff" + "中".encode() + euro, 0),
            (["--restore-hex"], "UCS-4BE", "UTF-8", ucs4("IL--C0IL--AF"), b"\xc0\xaf", 0),
            (["--flags", "0x0100"], "UTF-8", "HZ-GB2312", b"a\xff" + euro + b"b", b"a", 1),
            (["--flags", "0x0800"], "UTF-8", "HZ-GB2312", b"a" + euro + b"b", b"ab", 1),
        ]
        for args, src, dst, data, want, status in cases:
            with self.subTest(args=args, src=src, dst=dst, data=data):
                r = run(args + ["-f", src, "-t", dst], data)
                self.assertEqual(r.stdout, want)
                self.assertEqual(r.returncode, status, r.stderr)
                # A "?" for a character TO lacks is reported; other policies are silent.
                self.assertEqual(b"written as" in r.stderr, args == ["--replace-char"] and euro in data, r.stderr)
                self.assertEqual(b"cannot convert" in r.stderr, r.stdout == b"a" and euro in data, r.stderr)

    def test_silent_hides_the_notes_and_not_the_errors(self):
        for flag in ("-s", "--silent"):
            with self.subTest(flag=flag):
                r = run([flag, "--replace-char", "-f", "UTF-8", "-t", "HZ-GB2312"], "a\u20acb".encode())
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"a?b", b""))
                r = run([flag, "-f", "UTF-8", "-t", "HZ-GB2312//TRANSLIT"], "a\uac00b".encode())
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"a?b", b""))
                r = run([flag, "-f", "UTF-8", "-t", "HZ-GB2312"], b"a\xffb")
                self.assertEqual((r.returncode, r.stdout), (1, b"a"))
                self.assertIn(b"illegal input at byte offset 1", r.stderr)
        r = run(["--replace-char", "-f", "UTF-8", "-t", "HZ-GB2312"], "a\u20acb".encode())
        self.assertIn(b'1 character(s) with no HZ-GB2312 form written as "?"', r.stderr)

    def test_progress_notes_start_lines_of_their_own(self):
        lossy = self.file("lossy.txt", ("中文 \uac00\n" * 20000).encode())
        bad = self.file("bad.txt", b"ok\xff")
        status, shown = read_pty(["--progress", "-f", "UTF-8", "-t", "HZ-GB2312//TRANSLIT", "-o",
                                  os.path.join(self.dir, "out"), lossy, bad])
        self.assertEqual(status, 1)
        lines = shown.decode().split("\n")
        notes = [l for l in lines if "character(s)" in l or "illegal input" in l]
        self.assertEqual(notes, ["icvconv: %s: 20000 character(s) with no HZ-GB2312 form and no transliteration written as \"?\"" % lossy,
                                 "icvconv: %s: illegal input at byte offset 2: byte FF never occurs in UTF-8" % bad],
                         shown)
        self.assertRegex(shown.decode(), r"\ricvconv: [^\n]*/s[^\n]*\n")  # the progress line was drawn

    def test_locale_character_set_is_the_default(self):
        utf8 = {"LC_ALL": "C.UTF-8"}
        cases = [
            # (args, environment, input, status, output)
            (["-t", "HZ-GB2312"], utf8, ZH.encode(), 0, ZH_HZ),
            (["-f", "hz"], utf8, ZH_HZ, 0, ZH.encode()),
        ]
        for args, env, data, status, want in cases:
            with self.subTest(args=args, env=env):
                r = run(args, data, env=env)
                self.assertEqual((r.returncode, r.stdout), (status, want), r.stderr)
        # The C locale's ASCII through the C library's iconv.
        r = run(["-t", "HZ-GB2312"], b"a", env={"LC_ALL": "C"})
        self.assertEqual((r.returncode, r.stdout), (0, b"a"), r.stderr)
        r = run(["--module-dir", "/nonexistent", "-t", "HZ-GB2312"], b"a", env={"LC_ALL": "C"})
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertIn(b"FROM is the locale's character set, give -f", r.stderr)
        r = run(["-c"], b"a\xffb", env=utf8)  # UTF-8 to UTF-8 cleans
        self.assertEqual((r.returncode, r.stdout), (1, b"ab"))
        r = run(["--module-dir", "/nonexistent"], b"a", env=utf8)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"both are the locale's character set, give -f and -t", r.stderr)

    def test_translit_with_c_drops_only_what_has_no_answer(self):
        data = "a臺€😀b".encode()
        for args, to in [(["-c", "--translit"], "HZ-GB2312"), ([], "HZ-GB2312//TRANSLIT//IGNORE")]:
            with self.subTest(args=args, to=to):
                r = run(args + ["-f", "UTF-8", "-t", to], data)
                self.assertEqual((r.returncode, r.stdout), (1, b"a~{L(~}EURb"))

    def test_translit_exits_0_when_every_character_got_an_answer(self):
        cases = [
            # (args, TO, input, output, status, note)
            (["--translit"], "HZ-GB2312", "a\u20acb", b"aEURb", 0, ""),
            ([], "HZ//TRANSLIT", "\u20ac\n", b"EUR\n", 0, ""),
            ([], "HZ//TRANSLIT", "\ud55c\uad6d\uc5b4\n", b"???\n", 1,
             '3 character(s) with no HZ-GB2312 form and no transliteration written as "?"'),
            ([], "HZ//TRANSLIT//IGNORE", "a\u20ac\ud55cb", b"aEURb", 1,
             "1 character(s) with no HZ-GB2312 form and no transliteration dropped"),
            (["-s"], "HZ//TRANSLIT", "\ud55c", b"?", 1, ""),
            # Hex strings for what has no answer: a chosen policy, no note.
            (["--replace-hex"], "HZ//TRANSLIT", "\u20ac\ud55c", b"EURNI--EDNI--95NI--9C", 1, ""),
        ]
        for args, to, text, want, status, message in cases:
            with self.subTest(args=args, to=to, text=text):
                r = run(args + ["-f", "UTF-8", "-t", to], text.encode())
                self.assertEqual((r.returncode, r.stdout), (status, want), r.stderr)
                self.assertEqual(r.stderr.decode(), "icvconv: (standard input): %s\n" % message if message else "")

    def test_module_directory_from_option_or_environment(self):
        mods = os.path.join(self.dir, "mods")
        os.mkdir(mods)
        shutil.copy(os.path.join(MODULE_DIR, "UCS-4BE%HZ-GB2312.so"), os.path.join(mods, "ucs-4be%hz-gb2312.so"))
        shutil.copy(os.path.join(MODULE_DIR, "UTF-8%UCS-4BE.so"), os.path.join(mods, "utf8%ucs4.so"))
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        # UTF-8 to HZ-GB2312 through the two modules.
        forward = ["UCS-4BE -> HZ-GB2312", "UTF-8 -> HZ-GB2312", "UTF-8 -> UCS-4BE"]
        for how in (["--module-dir", empty + ":" + mods], ["--module-dir", empty, "--module-dir", mods]):
            r = run(how + ["-l"])
            self.assertEqual(listed(r.stdout), forward)
        r = run(["-l", "-v"], env={"ICV_MODULE_PATH": mods})
        first, second = os.path.join(mods, "utf8%ucs4.so"), os.path.join(mods, "ucs-4be%hz-gb2312.so")
        self.assertEqual(listed(r.stdout)[1], "UTF-8 -> HZ-GB2312\tmodule %s, then module %s" % (first, second))
        # The option wins over the environment.
        r = run(["--module-dir", empty, "-l"], env={"ICV_MODULE_PATH": mods})
        self.assertEqual((r.returncode, listed(r.stdout)), (2, []))
        r = run(["-v", "--replace-hex", "-f", "UTF-8", "-t", "HZ-GB2312"], ZH.encode() + b"\xff\xe2\x82\xac",
                env={"ICV_MODULE_PATH": mods})
        # Illegal bytes are spelt by the first module, a character HZ-GB2312
        # lacks by the second, from the UCS-4BE it reads.
        self.assertEqual((r.returncode, r.stdout), (1, ZH_HZ + b"IL--FFNI--00NI--00NI--20NI--AC"))
        self.assertIn(("conversion: UTF-8 -> UCS-4BE (module %s), then UCS-4BE -> HZ-GB2312 (module %s)\n"
                       % (first, second)).encode(), r.stderr)
        self.assertIn(b"flags: 0x11200\nicvconv: flags of module 1 of 2: 0x11200\nicvconv: flags of module 2 of 2: 0x11000\n",
                      r.stderr)
        r = run(["--replace-char", "-f", "UTF-8", "-t", "HZ-GB2312"], "a\u20acb".encode(), env={"ICV_MODULE_PATH": mods})
        self.assertEqual((r.returncode, r.stdout), (1, b"a?b"))
        self.assertIn(b'1 character(s) with no HZ-GB2312 form written as "?"', r.stderr)
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "--restore-hex"], b"xIL--41yNI--E4", env={"ICV_MODULE_PATH": mods})
        self.assertEqual((r.returncode, r.stdout), (0, b"xAy\xe4"))
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312"], b"ab\xe4\xb8a", env={"ICV_MODULE_PATH": mods})
        self.assertEqual((r.returncode, r.stdout), (1, b"ab"))
        self.assertIn(b"illegal input at byte offset 2: UTF-8 sequence E4 B8 is cut short by byte 61", r.stderr)
        r = run(["-f", "HZ-GB2312", "-t", "UTF-8"], ZH_HZ, env={"ICV_MODULE_PATH": mods})
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"no conversion from HZ-GB2312 to UTF-8", r.stderr)

    def test_progress(self):
        path = self.file("in.txt", ("中文 text\n" * 20000).encode())
        args = ["-f", "UTF-8", "-t", "HZ-GB2312", "-o", os.path.join(self.dir, "out")]
        r = run(["--progress=force", path] + args)
        last = r.stderr.decode().split("\r")[-1]
        self.assertRegex(last, r"^icvconv: \d+\.\d KiB  [\d.]+ \w+/s  100%  0:00 left\n$")
        with open(path, "rb") as f:  # from a pipe: no size, so no percent
            r = run(["--progress=force", "-"] + args, f.read())
        self.assertNotIn("%", r.stderr.decode())
        self.assertRegex(r.stderr.decode(), r"\ricvconv: [\d.]+ KiB  [\d.]+ \w+/s\n$")
        # Each redraw is a whole line, or blanks over a longer one before it.
        for drawn in r.stderr.decode().split("\r")[1:]:
            self.assertRegex(drawn, r"^(icvconv: [\d.]+ \w+  [\d.]+ \w+/s\n?| +)$")
        # Without "force" only a terminal gets it.
        r = run(["--progress", path] + args)
        self.assertEqual(r.stderr, b"")
        status, shown = read_pty(["--progress", path] + args)
        self.assertEqual(status, 0)
        self.assertIn(b"100%", shown)
        r = run(["--progress=always", path] + args)
        self.assertEqual(r.returncode, 2)


class Output(TempDir):
    def converting_into(self, out, preexec_fn=None):
        """icvconv -o OUT from a pipe, once its temporary file is open."""
        p = subprocess.Popen([TOOL, "-f", "UTF-8", "-t", "HZ-GB2312", "--buffer-size", "16", "-o", out],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        p.stdin.write(("中文" * 1000).encode())
        p.stdin.flush()
        for _ in range(500):
            if any(f.startswith(".o.hz.") for f in self.listing()):
                break
            time.sleep(0.01)
        return p

    @contextlib.contextmanager
    def reaped(self, p):
        """p, ended and its pipes closed however the block ends."""
        try:
            yield p
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdin, p.stderr):
                if f is not None and not f.closed:
                    f.close()

    def listing(self):
        return sorted(os.listdir(self.dir))

    def test_dash_is_standard_output(self):
        r = subprocess.run([TOOL, "-f", "UTF-8", "-t", "HZ-GB2312", "-o", "-"], input=ZH.encode(),
                           capture_output=True, cwd=self.dir, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ZH_HZ, b""))
        self.assertEqual(self.listing(), [])

    def test_a_failed_run_leaves_the_file_as_it_was(self):
        out = os.path.join(self.dir, "o.hz")
        good = self.file("good.txt", ZH.encode())
        cases = [
            # (inputs, stdin, status, the reason given)
            (["/nonexistent"], b"", 2, "cannot open /nonexistent"),
            ([good, "/nonexistent", good], b"", 2, "cannot open /nonexistent"),
            ([self.dir], b"", 2, "Is a directory"),
            ([good, "-"], b"ok\xff", 1, "illegal input at byte offset 2"),
            (["-"], "中".encode()[:2], 1, "incomplete character"),
        ]
        for inputs, data, status, reason in cases:
            for existing in (True, False):
                with self.subTest(inputs=inputs, existing=existing):
                    if existing:
                        self.file("o.hz", b"keep\n")
                    elif os.path.exists(out):
                        os.unlink(out)
                    r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", out] + inputs, data)
                    self.assertEqual(r.returncode, status)
                    self.assertIn(reason, r.stderr.decode())
                    self.assertIn("%s: not written, as the conversion did not complete" % out, r.stderr.decode())
                    if existing:
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), b"keep\n")
                    self.assertEqual(self.listing(), sorted(["good.txt"] + (["o.hz"] if existing else [])))

    def test_the_file_is_replaced_whole(self):
        src = self.file("in.txt", (ZH + "\u20ac").encode())
        out = self.file("o.hz", b"old text, longer than the new one\n")
        os.chmod(out, 0o640)
        r = run(["--replace-char", "-f", "UTF-8", "-t", "HZ-GB2312", "-o", out, src])
        self.assertEqual(r.returncode, 1)  # lossy, but complete: the file is replaced
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"~{VPND~}?")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
        # Through a link the file it names is replaced and the link stays.
        link = os.path.join(self.dir, "link.hz")
        os.symlink("o.hz", link)
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", link, "-"], b"x")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(link))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"x")
        # A new file gets the mode that the umask leaves.
        new = os.path.join(self.dir, "new.hz")
        r = subprocess.run([TOOL, "-f", "UTF-8", "-t", "HZ-GB2312", "-o", new], input=b"y",
                           capture_output=True, preexec_fn=lambda: os.umask(0o027), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o640)
        self.assertEqual(self.listing(), ["in.txt", "link.hz", "new.hz", "o.hz"])
        # What cannot be replaced is written in place.
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", "/dev/null", src])
        self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_in_place(self):
        f = self.file("notes.txt", ("中文 ~ text\n" * 3000).encode())
        os.chmod(f, 0o604)
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", f, f])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(f, "rb") as h:
            self.assertEqual(h.read(), hz("中文 ~ text\n") * 3000)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o604)
        # A run that stops leaves the file as it was.
        r = run(["-f", "HZ-GB2312", "-t", "UCS-4BE", "-o", f, f, "-"], b"~x")
        self.assertEqual(r.returncode, 1)
        with open(f, "rb") as h:
            self.assertEqual(h.read(), hz("中文 ~ text\n") * 3000)
        self.assertEqual(self.listing(), ["notes.txt"])

    def test_a_read_error_skips_that_input_only(self):
        good = self.file("good.txt", ZH.encode())
        out = os.path.join(self.dir, "o.hz")
        # A directory opens and fails at its first read.
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", good, "/proc/self/mem", good])
        self.assertEqual((r.returncode, r.stdout), (2, ZH_HZ + ZH_HZ))
        self.assertIn(b"read error on /proc/self/mem", r.stderr)
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", out, good, "/proc/self/mem"])
        self.assertEqual(r.returncode, 2)
        self.assertFalse(os.path.exists(out))

    def test_a_file_that_shrinks_while_converted_is_a_read_error(self):
        # A named file is mapped; cut short under the running conversion, its
        # missing pages would end the program with SIGBUS.
        path = self.file("big.txt", b"a" * (16 << 20))
        out = os.path.join(self.dir, "o.hz")
        p = subprocess.Popen([TOOL, "-f", "UTF-8", "-t", "HZ-GB2312", "--buffer-size", "1", "--progress=force",
                              "-o", out, path], stderr=subprocess.PIPE)
        try:
            p.stderr.read(1)  # the first progress line: the conversion is under way
            os.truncate(path, 0)
            _, err = p.communicate(timeout=120)
        finally:
            p.kill()
            p.wait()
        self.assertEqual(p.returncode, 2, err)
        self.assertIn(b"read error on " + path.encode() + b": the file shrank while it was read", err)
        self.assertIn(b"not written", err)
        self.assertEqual(os.listdir(self.dir), ["big.txt"])

    def test_every_ending_signal_removes_the_temporary_file_and_says_so(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                    signal.SIGALRM, signal.SIGPROF, signal.SIGRTMIN):
            with self.subTest(signal=sig):
                out = self.file("o.hz", b"keep\n")
                with self.reaped(self.converting_into(out)) as p:
                    p.send_signal(sig)
                    err = p.stderr.read()
                    p.wait(timeout=60)
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(self.listing(), ["o.hz"])
                self.assertIn(("icvconv: %s: not written, as the conversion did not complete\n" % out).encode(), err)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"keep\n")

    def test_a_killed_run_leaves_no_trace(self):
        out = self.file("o.hz", b"keep\n")
        p = subprocess.Popen([TOOL, "-f", "UTF-8", "-t", "HZ-GB2312", "--buffer-size", "16", "-o", out],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            p.stdin.write(("中文" * 1000).encode())
            p.stdin.flush()
            for _ in range(500):  # until the converted text is on its way
                temps = [f for f in self.listing() if f.startswith(".o.hz.") and os.path.getsize(
                    os.path.join(self.dir, f)) > 0]
                if temps:
                    break
                time.sleep(0.01)
            self.assertTrue(temps, self.listing())
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
            p.stderr.close()
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertEqual(self.listing(), ["o.hz"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep\n")

    def test_the_file_is_synced_before_the_rename_and_its_directory_after(self):
        out = self.file("o.hz", b"keep\n")
        with tempfile.TemporaryDirectory() as logdir:
            log = os.path.join(logdir, "fsync.log")
            # A sanitized build's runtime would otherwise insist on coming first.
            env = dict(os.environ, LD_PRELOAD=os.environ["ICV_FSYNC_PROBE"], ICV_FSYNC_LOG=log,
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
            r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", out], stdin="中文".encode(), env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                synced = f.read().splitlines()
        self.assertEqual(len(synced), 2, synced)
        # The file is synced under its temporary name, so before the rename.
        self.assertEqual(os.path.dirname(synced[0]), os.path.realpath(self.dir))
        self.assertTrue(os.path.basename(synced[0]).startswith(".o.hz.icvconv-"), synced)
        self.assertEqual(synced[1], os.path.realpath(self.dir))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), hz("中文"))

    def test_a_signal_the_caller_ignores_stays_ignored(self):
        out = self.file("o.hz", b"keep\n")
        with self.reaped(self.converting_into(
                out, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))) as p:
            p.send_signal(signal.SIGHUP)
            p.stdin.write("中文".encode())
            p.stdin.close()
            err = p.stderr.read()
            p.wait(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.listing(), ["o.hz"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), hz("中文" * 1001))


class Errors(TempDir):
    def test_bad_input_stops_with_its_offset_and_keeps_what_came_before(self):
        cases = [
            # (from, to, input, offset, message part, output)
            ("UTF-8", "HZ-GB2312", "ab中".encode() + b"\xc0\xafcd", 5,
             "byte C0 never occurs in UTF-8: it begins only overlong forms of U+0000..U+003F", b"ab~{VP~}"),
            ("UTF-8", "HZ-GB2312", b"a\xf6\x80\x80\x80", 1, "beyond U+10FFFF, U+180000..U+1BFFFF", b"a"),
            ("UTF-8", "HZ-GB2312", "中".encode() + b"\xed\xa0\x80", 3, "surrogate U+D800", b"~{VP~}"),
            ("UTF-8", "HZ-GB2312", "中".encode() + b"\xf4\x90\x80\x80", 3, "beyond U+10FFFF", b"~{VP~}"),
            ("UTF-8", "HZ-GB2312", "中".encode() + b"\xe4\xb8a", 3, "UTF-8 sequence E4 B8 is cut short by byte 61",
             b"~{VP~}"),
            ("UTF-8", "HZ-GB2312", "中中".encode() + "\uffff".encode(), 6, "U+FFFF is rejected by the module", b"~{VPVP~}"),
            ("UTF-8", "UCS-4BE", b"ab\x80", 2, "continuation byte", ucs4("ab")),
            ("HZ-GB2312", "UTF-8", b"a~{VP\x80~}", 5, "byte 80 never occurs in HZ-GB2312", "a中".encode()),
            ("HZ-GB2312", "UTF-8", b"a~x", 1, '"~" followed by "x" starts no escape', b"a"),
            ("UCS-4BE", "HZ-GB2312", ucs4("中") + b"\x00\x00\xdc\x00", 4, "U+DC00 is rejected", b"~{VP~}"),
            ("UCS-4BE", "UTF-8", ucs4("a") + b"\xff\xfe\x00\x00", 4, "the value U+FFFE0000 is rejected by the module UCS-4BE%UTF-8", b"a"),
        ]
        for src, dst, data, offset, part, out in cases:
            with self.subTest(src=src, data=data):
                path = self.file("bad", data)
                r = run(["-f", src, "-t", dst, path])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, out)
                msg = r.stderr.decode()
                self.assertIn("%s: illegal input at byte offset %d: " % (path, offset), msg)
                self.assertIn(part, msg)
                self.assertEqual(len(msg.splitlines()), 1, msg)

    def test_incomplete_input_at_the_end(self):
        cases = [
            ("UTF-8", "HZ-GB2312", "a中".encode() + b"\xe4\xb8", 4, b"a~{VP~}"),
            ("HZ-GB2312", "UTF-8", b"a~{VP~", 5, "a中".encode()),
            ("HZ-GB2312", "UTF-8", b"a~{VPN", 5, "a中".encode()),
            ("UCS-4BE", "HZ-GB2312", ucs4("a") + b"\x00\x00", 4, b"a"),
        ]
        for src, dst, data, offset, out in cases:
            with self.subTest(src=src, data=data):
                r = run(["-f", src, "-t", dst, "-c"], data)
                self.assertEqual((r.returncode, r.stdout), (1, out))
                self.assertEqual(r.stderr.decode(), "icvconv: (standard input): incomplete character or shift "
                                 "sequence at end of input, byte offset %d\n" % offset)

    def test_stop_in_a_later_file_reports_that_file(self):
        a = self.file("a.txt", "中\n".encode())
        b = self.file("b.txt", b"xyz" + "文".encode() + b"\xff")
        c = self.file("c.txt", b"never read")
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", a, b, c])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"~{VP~}\nxyz~{ND~}")
        self.assertEqual(r.stderr.decode(), "icvconv: %s: illegal input at byte offset 6: byte FF never occurs in UTF-8\n" % b)

    def test_operational_errors(self):
        good = self.file("good.txt", ZH.encode())
        src = self.file("keep.txt", ZH.encode())
        cases = [
            # (args, status, message, output)
            ([good, "/nonexistent/x", good], 2, "icvconv: cannot open /nonexistent/x: No such file or directory\n",
             ZH_HZ + ZH_HZ),
            ([self.dir], 2, "icvconv: cannot read %s: Is a directory\n" % self.dir, b""),
            (["-o", "/nonexistent/dir/out", good], 2,
             "icvconv: cannot open output file /nonexistent/dir/out: No such file or directory\n", b""),
            (["-o", self.dir, good], 2, "icvconv: cannot open output file %s: Is a directory\n" % self.dir, b""),
        ]
        for args, status, message, out in cases:
            with self.subTest(args=args):
                r = run(["-f", "UTF-8", "-t", "HZ-GB2312"] + args)
                self.assertEqual((r.returncode, r.stderr.decode(), r.stdout), (status, message, out))
        # Standard output appending to the input would never end.
        with open(src, "ab") as out:
            r = run(["-f", "UTF-8", "-t", "HZ-GB2312", src], stdout=out)
        self.assertEqual((r.returncode, r.stderr), (2, b"icvconv: %s: input file is also the output file\n" % src.encode()))
        with open("/dev/full", "wb") as full:
            r = run(["-f", "UTF-8", "-t", "HZ-GB2312", good], stdout=full)
        self.assertEqual((r.returncode, r.stderr),
                         (2, b"icvconv: write error on standard output: No space left on device\n"))

    def test_usage_errors(self):
        cases = [
            (["-f", "UTF-8", "-t", "EBCDIC-US"], "no conversion from UTF-8 to EBCDIC-US among the modules in "),
            (["-f", "../iconv/UCS-4BE", "-t", "HZ-GB2312"], 'invalid encoding name "../iconv/UCS-4BE"'),
            (["-f", "UTF-8", "-t", "x/y"], 'invalid encoding name "x/y"'),
            (["-f", "UTF-8", "-t", "HZ-GB2312", "--flags", "0x"], 'invalid flag word "0x"'),
            (["-f", "UTF-8", "-t", "HZ-GB2312", "--flags", "-1"], 'invalid flag word "-1"'),
            (["-f", "UTF-8", "-t", "HZ-GB2312", "--flags", "0x100000000"], 'invalid flag word'),
            (["-f", "UTF-8", "-t", "HZ-GB2312", "--flags", "12z"], 'invalid flag word'),
            (["--frobnicate"], "unknown option '--frobnicate'"),
            (["-f"], "option '-f' needs an argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args, b"")
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")


class Boundaries(TempDir):
    """Buffer boundaries inside every kind of multi-byte unit give the same
    result, read from standard input or from a named file (which is mapped)."""

    SIZES = [1, 2, 3, 4, 5, 6, 7, 9, 13, 64, 1000]

    def check(self, src, dst, data, args=()):
        ref = run(list(args) + ["-f", src, "-t", dst], data)
        path = self.file("input", data)
        for n in self.SIZES:
            with self.subTest(src=src, dst=dst, size=n):
                r = run(list(args) + ["--buffer-size", str(n), "-f", src, "-t", dst], data)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (ref.returncode, ref.stdout, ref.stderr))
        for n in self.SIZES + [None]:
            with self.subTest(src=src, dst=dst, size=n, named=True):
                size = ["--buffer-size", str(n)] if n else []
                r = run(list(args) + size + ["-f", src, "-t", dst, path])
                stderr = r.stderr.replace(path.encode(), b"(standard input)")
                self.assertEqual((r.returncode, r.stdout, stderr), (ref.returncode, ref.stdout, ref.stderr))
        return ref

    def test_utf8_sequences(self):
        text = ("a\u00e9中\U0001F600~" * 300)
        ref = self.check("UTF-8", "UCS-4BE", text.encode())
        self.assertEqual(ref.stdout, ucs4(text))
        gb = ("a中~文\n" * 300)
        ref = self.check("UTF-8", "HZ-GB2312", gb.encode())
        self.assertEqual(ref.stdout, hz(gb))

    def test_hz_escapes(self):
        # Shift sequences, "~~", a line continuation inside a run, long runs of shifts.
        hz = (b"a~~b~{VPND~}~{VP~\nND~}c" + b"~{~}" * 40 + b"~{VP~}") * 100
        ref = self.check("HZ-GB2312", "UTF-8", hz)
        self.assertEqual(ref.returncode, 0, ref.stderr)
        # Inside a run "~" and a line feed is a line feed and the run goes on.
        self.assertEqual(ref.stdout, ("a~b中文中\n文c中" * 100).encode())

    def test_ucs4_values(self):
        text = "x中~文\U0001F600\n" * 300
        ref = self.check("UCS-4BE", "HZ-GB2312", ucs4(text), args=["--replace-char"])
        self.assertEqual(ref.stdout, hz(text.replace("\U0001F600", "?")))
        ref = self.check("UCS-4BE", "HZ-GB2312", ucs4(text))
        self.assertEqual(ref.stdout, hz("x中~文"))
        self.assertIn(b"cannot convert at byte offset 16: U+1F600 has no HZ-GB2312 form", ref.stderr)
        ref = self.check("UCS-4BE", "UTF-8", ucs4(text))
        self.assertEqual(ref.stdout, text.encode())

    def test_a_mapped_file_that_ends_at_a_page_end(self):
        # Nothing past the input is readable there: a vector load beyond it
        # would fault.
        for src, dst, unit in (("UTF-8", "HZ-GB2312", "中文ab~\n".encode()), ("HZ-GB2312", "UTF-8", b"~{VPND~}ab~~\n"),
                               ("UCS-4BE", "HZ-GB2312", ucs4("中a"))):
            for size in (4096, 65536):
                data = (unit * (size // len(unit) + 1))[:size - size % len(unit)]
                data += b"\n" * (size - len(data)) if src != "UCS-4BE" else b""
                with self.subTest(src=src, size=size):
                    self.assertEqual(len(data), size)
                    self.check(src, dst, data)

    def test_error_offsets(self):
        ref = self.check("UTF-8", "HZ-GB2312", ("中a" * 500).encode() + b"\xe0\x80\x80")
        self.assertIn(b"byte offset 2000:", ref.stderr)
        ref = self.check("UTF-8", "HZ-GB2312", ("中a" * 500).encode() + "\ufffe".encode())
        self.assertIn(b"byte offset 2000:", ref.stderr)
        ref = self.check("HZ-GB2312", "UCS-4BE", b"~{VP~}" * 300 + b"~{\x21")
        self.assertIn(b"incomplete character or shift sequence at end of input, byte offset 1802", ref.stderr)
        ref = self.check("UTF-8", "HZ-GB2312", ("中" * 500).encode() + b"\xff", args=["--replace-hex"])
        self.assertTrue(ref.stdout.endswith(b"~}IL--FF"))


class HexRoundTrip(unittest.TestCase):
    """--replace-hex from UTF-8 to HZ-GB2312, then --restore-hex back, gives the input bytes."""

    # Pieces of text and of broken UTF-8 that random bytes are mixed with.
    TEXT = [s.encode() for s in ("中文", "\u20ac", "\U0001F600", "~", "~{", "~}", "a\n", "IL-", "NI-", "\ufffe",
                                 "\uffff", "\u00e9", "\u0800", "\x00")]
    BROKEN = [b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5\x80",
              b"\xf6", b"\xf7\xbf\xbf\xbf", b"\xe4\xb8A", b"\xe4\xe4\xb8\xad", b"\x80", b"\xff", b"\xf0\x9f\x98"]

    def round_trip(self, data, size):
        extra = ["--buffer-size", str(size)] if size else []
        there = run(["--replace-hex", "-f", "UTF-8", "-t", "HZ-GB2312"] + extra, data)
        self.assertEqual((there.returncode, there.stderr), (1, b""))
        self.assertTrue(all(b < 0x80 for b in there.stdout))  # every byte beyond ASCII spelt or in a GB2312 run
        back = run(["--restore-hex", "-f", "HZ-GB2312", "-t", "UTF-8"] + extra, there.stdout)
        self.assertEqual((back.returncode, back.stderr), (0, b""))
        self.assertEqual(back.stdout, data)

    def checked(self, data):
        # What the round trip cannot return, by the definition of the formats:
        # a hex string already in the input is restored, a byte-order mark is
        # dropped by the UTF-8 reader, and input that ends inside a sequence
        # stops the first conversion.  A fixed seed that makes one is a
        # mistake in this test, not in the program.
        self.assertNotRegex(data, rb"(IL|NI)--[0-9A-Fa-f]{2}")
        self.assertNotIn(b"\xef\xbb\xbf", data)
        self.assertTrue(data.endswith(b"\n"))
        return data

    def test_random_bytes(self):
        rng = random.Random(13)
        data = self.checked(bytes(rng.randrange(256) for _ in range(40000)) + b"\n")
        for size in (None, 1, 5, 4096):
            with self.subTest(size=size):
                self.round_trip(data, size)

    def test_random_mixtures_of_text_and_broken_utf8(self):
        rng = random.Random(2024)
        for case in range(60):
            parts = []
            while sum(map(len, parts)) < rng.randrange(1, 2000):
                k = rng.random()
                if k < 0.4:
                    parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8))))
                elif k < 0.7:
                    parts.append(rng.choice(self.TEXT))
                else:
                    parts.append(rng.choice(self.BROKEN))
            data = self.checked(b"".join(parts) + b"\n")
            size = rng.choice([None, 1, 2, 3, 7, 64])
            with self.subTest(case=case, size=size):
                self.round_trip(data, size)


def chinese_texts():
    """Message translations and manual pages in Simplified Chinese found on this machine."""
    texts = []
    for path in sorted(glob.glob("/usr/share/locale/zh_CN/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except Exception:
            continue
        texts += [v for v in catalog.values() if isinstance(v, str)]
    for path in sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))[:40]:
        try:
            with gzip.open(path) as f:
                texts.append(f.read().decode("utf-8"))
        except (OSError, UnicodeDecodeError):
            continue
    lines = []
    for t in texts:
        for line in t.splitlines():
            if any(c in line for c in ORACLE_DIFFERS) or not re.search("[\u4e00-\u9fff]", line):
                continue
            try:
                line.encode("gb2312")
            except UnicodeEncodeError:
                continue
            lines.append(line)
    return "\n".join(lines) + "\n" if lines else ""


class RealText(TempDir):
    def test_round_trip_and_the_python_codec_agree(self):
        text = chinese_texts()
        if len(text) < 10000:
            self.skipTest("no Simplified Chinese catalogues or manual pages on this machine")
        utf8 = self.file("zh.txt", text.encode())
        hz_path = os.path.join(self.dir, "zh.hz")
        back = os.path.join(self.dir, "back.txt")
        r = run(["-f", "UTF-8", "-t", "HZ-GB2312", "-o", hz_path, utf8])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(hz_path, "rb") as f:
            produced = f.read()
        self.assertEqual(produced, hz(text))
        for size in ([], ["--buffer-size", "7"]):
            r = run(size + ["-f", "HZ-GB2312", "-t", "UTF-8", "-o", back, hz_path])
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            with open(back, "rb") as f:
                self.assertEqual(f.read(), text.encode())
        # Through UCS-4BE with the modules alone.
        r1 = run(["-f", "UTF-8", "-t", "UCS-4BE", utf8])
        r2 = run(["-f", "UCS-4BE", "-t", "HZ-GB2312"], r1.stdout)
        self.assertEqual(r2.stdout, produced)


class AsTyped(TempDir):
    """The cases users meet, each as typed at a shell, through the real
    programs: icvconv, and the system iconv with the bridge on GCONV_PATH."""

    CPYTHON_HZ = "\u2015\u30fb\n".encode("hz")  # another writer's HZ for 0xA1AA 0xA1A4

    CASES = [
        # (command, stdin, stdout, status, part of standard error)
        # The two marks other writers give GB2312 0xA1AA and 0xA1A4.
        ("printf '\\xa1\\xaa\\xa1\\xa4\\n' | iconv -f GB2312 -t HZ-GB2312", b"", b"~{!*!$~}\n", 0, ""),
        ("printf '\\xa1\\xaa\\xa1\\xa4\\n' | icvconv -f GB2312 -t HZ", b"", b"~{!*!$~}\n", 0, ""),
        ("iconv -f HZ-GB2312 -t UTF-8", CPYTHON_HZ, "\u2014\u00b7\n".encode(), 0, ""),
        ("icvconv -f hz_gb_2312 -t UTF-8", CPYTHON_HZ, "\u2014\u00b7\n".encode(), 0, ""),
        ("icvconv -f UTF-8 -t HZ", "\u2015\u30fb".encode(), b"~{!*!$~}", 0, ""),
        # A character TO lacks stops, as in iconv(1); --replace-char writes "?".
        ("printf 'a\\xe2\\x82\\xacb' | icvconv -f UTF-8 -t HZ", b"", b"a", 1,
         "cannot convert at byte offset 1: U+20AC has no HZ-GB2312 form"),
        ("printf 'a\\xe2\\x82\\xacb' | iconv -f UTF-8 -t HZ", b"", b"a", 1, "position 1"),
        ("printf 'a\\xe2\\x82\\xacb' | icvconv --replace-char -f UTF-8 -t HZ", b"", b"a?b", 1, "written as"),
        # //TRANSLIT: 0 when every character got an answer, else a count.
        ("printf '\\xe2\\x82\\xac\\n' | icvconv -f UTF-8 -t HZ//TRANSLIT", b"", b"EUR\n", 0, ""),
        ("icvconv -f UTF-8 -t HZ//TRANSLIT", "한국어\n".encode(), b"???\n", 1, "3 character(s)"),
        # Encodings without a module, through the C library's iconv(3).
        ("icvconv -f GBK -t HZ", "中文——".encode("gbk"), b"~{VPND!*!*~}", 0, ""),
        ("icvconv -f UTF-16 -t HZ", "中a".encode("utf-16"), b"~{VP~}a", 0, ""),
        ("icvconv -f HZ -t BIG5", b"~{VP~}a", "中a".encode("big5"), 0, ""),
        ("icvconv -f GBK -t HZ", b"ab\x81\x30c", b"ab", 1, "illegal input at byte offset 2"),
        ("icvconv -f HZ -t ISO-8859-1", b"ab~{VP~}", b"ab", 1, "U+4E2D has no ISO-8859-1 form"),
        # HZ to HZ normalises; UTF-8 to UTF-8 with -c cleans.
        ("icvconv -f HZ -t HZ", b"~}a~{~}~{VP~}~{ND~}", b"a~{VPND~}", 0, ""),
        ("printf 'a\\xffb' | icvconv -c -f UTF-8 -t UTF-8", b"", b"ab", 1, ""),
        # HZ errors say why.
        ("icvconv -f HZ -t UTF-8", b"a~x", b"a", 1, 'offset 1: "~" followed by "x" starts no escape'),
        ("icvconv -f HZ -t UTF-8", b"a~\r", b"a", 1, "followed by CR"),
        ("icvconv -f HZ -t UTF-8", b"~{VP\nND~}", "中".encode(), 1, "line feed or carriage return inside a GB2312 run"),
        ("icvconv -f HZ -t UTF-8", b"~{*!~}", b"", 1, "offset 2: the pair *! (GB2312 code 2A21) is unassigned"),
    ]

    def test_as_typed(self):
        path = os.pathsep.join([os.path.dirname(TOOL), os.environ.get("PATH", "")])
        for command, data, out, status, err in self.CASES:
            if command.split("|")[-1].split()[0] == "iconv" and not GCONV_DIR:
                continue
            with self.subTest(command=command, data=data):
                env = {k: v for k, v in os.environ.items() if k != "ICV_MODULE_PATH"}
                env.update(PATH=path, GCONV_PATH=GCONV_DIR)
                r = subprocess.run(["bash", "-c", command], input=data, capture_output=True, env=env, timeout=60)
                self.assertEqual((r.stdout, r.returncode), (out, status), r.stderr)
                self.assertIn(err, r.stderr.decode())
                if not err:
                    self.assertEqual(r.stderr, b"")

    def test_in_place_as_typed(self):
        f = self.file("notes.txt", "中文\n".encode())
        r = subprocess.run(["bash", "-c", "icvconv -f UTF-8 -t HZ -o notes.txt notes.txt"], capture_output=True,
                           cwd=self.dir, env=dict(os.environ, PATH=os.path.dirname(TOOL) + ":" + os.environ["PATH"]),
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(f, "rb") as h:
            self.assertEqual(h.read(), b"~{VPND~}\n")


class Docs(unittest.TestCase):
    OPTIONS = ["--from-code", "--to-code", "--output", "-c", "--replace-char", "--replace-hex", "--restore-hex",
               "--translit", "--flags", "--list", "--silent", "--module-dir", "--progress", "--verbose", "--help", "--version",
               "ICV_MODULE_PATH"]

    def test_help_and_manual_describe_every_option(self):
        help_text = run(["--help"]).stdout.decode()
        with open(os.path.join(SOURCE_DIR, "docs", "icvconv.1")) as f:
            manual = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
        for opt in self.OPTIONS:
            with self.subTest(opt=opt):
                self.assertRegex(help_text, r"(^|[\s,\[$])%s\b" % re.escape(opt))
                self.assertRegex(manual, r"(^|[\s,\[$])%s\b" % re.escape(opt))
        for status in ("0", "1", "2"):
            self.assertRegex(manual, r"\.TP\n\.?B? ?%s\n" % status)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
