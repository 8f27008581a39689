#!/usr/bin/env python3
"""HZ as real writers produce it, read by the HZ-GB2312 -> UCS-4BE module and
by icvconv.

Every text of TEXTS is written by CPython's "hz" encoder and by ICU's "HZ"
converter (libicuuc through ctypes), then taken as written, folded at 76
columns with "~" + line feed (closing and reopening a GB2312 run around the
fold), and with redundant shifts added.  Each result must read back, through
the module (whole and byte by byte) and through icvconv, as the text itself.
CPython and ICU read every variant too: whatever either accepts must give the
same characters, and each writer's reader must accept its own output, plain
and folded.

The texts are written in the module's characters.  CPython's gb2312 table
gives 0x2124 and 0x212A as U+30FB and U+2015 where the module (and ICU) has
U+00B7 and U+2014, so CPython is handed and reads those two instead.

Neither oracle reads "~{~{" or "~}~}" without an error; those variants are
held to the text alone.  ICU writes "~" after a GB2312 character as "~~"
inside the run, which CPython rejects and the module reads as "~".

Usage: hz_real_writers.py MODULE.so ICVCONV MODULE_DIR.  The CPython cases
always run; without libicuuc the script ends with 77 (skip) once they pass.
"""
import ctypes
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hz_python_crosscheck import Decoder  # noqa: E402

SKIP = 77
TO_CPYTHON = {"\u00b7": "\u30fb", "\u2014": "\u2015"}
FROM_CPYTHON = {v: k for k, v in TO_CPYTHON.items()}
WIDTH = 76

NOTICE = ("本程序是自由软件；您可以按照自由软件基金会所发表的 GNU 通用公共许可证条款来修改和重新发布"
          "这一程序。或者用许可证的第二版，或者（根据您的选择）用任何更新的版本。发布这一程序的目的是"
          "希望它有用，但没有任何担保。")

# (text, writers); the writers are "cpython" and "icu".
TEXTS = [
    ("打开文件时出错：权限不够。", ("cpython", "icu")),
    ("已复制 3 个文件到 ~/备份，共 12 MB。", ("cpython", "icu")),
    ("用法：tar [选项...] [文件]...\n“tar”将许多文件一起保存至一个磁带或磁盘归档中。\n", ("cpython", "icu")),
    ("版本 1.2 — 自由软件·开放源代码", ("cpython", "icu")),
    ("第一行\r\n第二行\r\n\t缩进的第三行\r\n", ("cpython", "icu")),
    ("ＡＢＣ，１２３！\u3000拼音：zhōng wén，ǖ ü ê；希腊字母 α β γ，俄文 Ж", ("cpython", "icu")),
    ("中文开头，中文结尾", ("cpython", "icu")),
    (NOTICE + "\n" + NOTICE, ("cpython", "icu")),
    ("This program comes with ABSOLUTELY NO WARRANTY; for details see the GNU General Public "
     "License, version 3 or (at your option) any later version.\n", ("cpython", "icu")),
    (" ".join("第 %d 行、共 %d 字" % (i, 7 * i) for i in range(1, 12)), ("cpython", "icu")),
    ("~~~{~}~ 与 ~~中~~", ("cpython", "icu")),
    ("", ("cpython", "icu")),
]


# --- ICU through ctypes ---------------------------------------------------

class Icu:
    def __init__(self):
        paths = sorted(glob.glob("/usr/lib/*/libicuuc.so.[0-9]*") + glob.glob("/usr/lib/libicuuc.so.[0-9]*"))
        majors = [(p, m.group(1)) for p in paths for m in [re.search(r"\.so\.(\d+)$", p)] if m]
        if not majors:
            raise OSError("no libicuuc")
        path, major = majors[-1]
        self.lib = lib = ctypes.CDLL(path)
        v = "_" + major
        err = ctypes.POINTER(ctypes.c_int)

        def fn(name, restype, *args):
            f = getattr(lib, name + v)
            f.restype, f.argtypes = restype, list(args)
            return f

        self.open = fn("ucnv_open", ctypes.c_void_p, ctypes.c_char_p, err)
        self.close = fn("ucnv_close", None, ctypes.c_void_p)
        cb = ctypes.c_void_p
        self.set_from = fn("ucnv_setFromUCallBack", None, ctypes.c_void_p, cb, ctypes.c_void_p,
                           ctypes.POINTER(cb), ctypes.POINTER(ctypes.c_void_p), err)
        self.set_to = fn("ucnv_setToUCallBack", None, ctypes.c_void_p, cb, ctypes.c_void_p,
                         ctypes.POINTER(cb), ctypes.POINTER(ctypes.c_void_p), err)
        self.from_u = fn("ucnv_fromUChars", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                         ctypes.c_char_p, ctypes.c_int32, err)
        self.to_u = fn("ucnv_toUChars", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                       ctypes.c_char_p, ctypes.c_int32, err)
        e = ctypes.c_int(0)
        self.cnv = self.open(b"HZ", ctypes.byref(e))
        if e.value > 0 or not self.cnv:
            raise OSError("ucnv_open(HZ) failed: %d" % e.value)
        # Stop at the first unwritable or unreadable character instead of substituting.
        for setter, stop in ((self.set_from, "UCNV_FROM_U_CALLBACK_STOP"), (self.set_to, "UCNV_TO_U_CALLBACK_STOP")):
            old, ctx, e = cb(), ctypes.c_void_p(), ctypes.c_int(0)
            setter(self.cnv, ctypes.cast(getattr(lib, stop + v), cb), None,
                   ctypes.byref(old), ctypes.byref(ctx), ctypes.byref(e))
            if e.value > 0:
                raise OSError("setting %s failed: %d" % (stop, e.value))

    def encode(self, text):
        """ICU's HZ for text, or None when ICU cannot write all of it."""
        u = text.encode("utf-16-le")
        out = ctypes.create_string_buffer(8 * len(u) + 16)
        e = ctypes.c_int(0)
        n = self.from_u(self.cnv, out, len(out), u, len(u) // 2, ctypes.byref(e))
        return None if e.value > 0 else out.raw[:n]

    def decode(self, data):
        """ICU's reading of data, or None when ICU finds it illegal."""
        out = ctypes.create_string_buffer(4 * len(data) + 16)
        e = ctypes.c_int(0)
        n = self.to_u(self.cnv, out, len(out) // 2, data, len(data), ctypes.byref(e))
        return None if e.value > 0 else out.raw[: 2 * n].decode("utf-16-le")


# --- what writers do to HZ ---------------------------------------------------

def tokens(hz):
    """Splits valid HZ into (bytes, GB2312 mode after them) units."""
    out, i, gb = [], 0, False
    while i < len(hz):
        if hz[i] == 0x7E:
            unit = hz[i: i + 2]
            gb = {b"~{": True, b"~}": False}.get(unit, gb)
        else:
            unit = hz[i: i + 2] if gb else hz[i: i + 1]
        out.append((unit, gb))
        i += len(unit)
    return out


def reserve(unit, gb):
    """Columns a line needs after unit so that it can still end in a fold:
    "~", or "~}~" inside a run, and after "~{" room for one pair as well."""
    if unit == b"~{":
        return 5
    return 3 if gb and unit != b"~}" else 1


def fold(hz, width=WIDTH):
    """Folds lines at width columns with "~" + line feed; inside a GB2312 run
    the run is closed before the fold and reopened after it."""
    out, col, gb = bytearray(), 0, False
    for unit, gb_after in tokens(hz):
        if unit == b"\n":
            col = -1
        elif col + len(unit) + reserve(unit, gb) > width:
            out += b"~}~\n~{" if gb else b"~\n"
            col = 2 if gb else 0
        out += unit
        col += len(unit)
        gb = gb_after
    return bytes(out)


def doubled(hz, shift):
    return b"".join(unit + unit if unit == shift else unit for unit, _ in tokens(hz))


# (label, transformation, the writers whose own reader must accept the result).
# ICU refuses a fold inside a run: it takes "~}~\n~{" for an empty segment.
VARIANTS = [
    ("as written", lambda hz: hz, ("cpython", "icu")),
    ("folded at 76", fold, ("cpython",)),
    ('leading "~}"', lambda hz: b"~}" + hz, ()),
    ('"~{~{"', lambda hz: doubled(hz, b"~{"), ()),
    ('"~}~}"', lambda hz: doubled(hz, b"~}"), ()),
]


# --- readers ---------------------------------------------------------------------

def cpython_read(data):
    try:
        return "".join(FROM_CPYTHON.get(ch, ch) for ch in data.decode("hz"))
    except UnicodeDecodeError:
        return None


def icvconv_read(icvconv, module_dir, data):
    r = subprocess.run([icvconv, "--module-dir=" + module_dir, "-f", "HZ-GB2312", "-t", "UTF-8"],
                       input=data, capture_output=True, timeout=60)
    if r.returncode != 0:
        return "<exit %d: %s>" % (r.returncode, r.stderr.decode(errors="replace").strip())
    return r.stdout.decode("utf-8", errors="replace")


def module_read(dec, data, pieces=None):
    try:
        return dec.decode(data, pieces)
    except RuntimeError as e:
        dec.call(None, 16)
        return "<%s>" % e


def differ(got, want):
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return "%r where the text has %r (character %d)" % (got[at: at + 60], want[at: at + 12], at)


def main():
    if len(sys.argv) != 4:
        print("usage: hz_real_writers.py MODULE.so ICVCONV MODULE_DIR", file=sys.stderr)
        return 2
    module, icvconv, module_dir = sys.argv[1:]
    try:
        icu = Icu()
    except (OSError, AttributeError) as e:
        print("note: ICU unavailable (%s); its cases are skipped" % e)
        icu = None
    writers = {"cpython": lambda t: "".join(TO_CPYTHON.get(ch, ch) for ch in t).encode("hz")}
    oracles = {"cpython": cpython_read}
    if icu:
        writers["icu"] = icu.encode
        oracles["icu"] = icu.decode
    dec = Decoder(module)
    failures, cases, folds = [], 0, 0
    accepted = {}
    for text, names in TEXTS:
        for writer in (w for w in names if w in writers):
            written = writers[writer](text)
            if written is None or oracles[writer](written) != text:
                failures.append("%s cannot write %r as a round trip" % (writer, text[:20]))
                continue
            for label, make, must_accept in VARIANTS:
                data = make(written)
                cases += 1
                folds += data.count(b"~\n")
                where = "%s, %s, %r" % (writer, label, data[:40])
                for name, oracle in oracles.items():
                    got = oracle(data)
                    accepted.setdefault((writer, label, name), set()).add(got is not None)
                    if got is None:
                        if name == writer and writer in must_accept:
                            failures.append("%s: %s rejects its own output" % (where, name))
                    elif got != text:
                        failures.append("%s: %s reads %s" % (where, name, differ(got, text)))
                for reader, got in (("module", module_read(dec, data)),
                                    ("module byte by byte", module_read(dec, data, [1])),
                                    ("icvconv", icvconv_read(icvconv, module_dir, data))):
                    if got != text:
                        failures.append("%s: %s reads %s" % (where, reader, differ(got, text)))
    dec.close()
    print("checked %d cases (%d folds)" % (cases, folds))
    for (writer, label, name), seen in sorted(accepted.items()):
        if seen != {True}:
            print("note: %s rejects %s's output %s%s" % (name, writer, label, "" if seen == {False} else " (some)"))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    if icu is None:
        print("SKIP: the ICU cases need libicuuc")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
