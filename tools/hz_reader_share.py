#!/usr/bin/env python3
"""How many zh_CN message catalogues, written to HZ by ICU's converter and by
CPython's "hz" encoder, the HZ reader turns back into their characters.

Each catalogue's translations (/usr/share/locale/zh_CN/LC_MESSAGES/*.mo),
joined by line feeds and cut down to the characters the writer can write and
read back, are written to HZ whole and read by the HZ-GB2312 -> UCS-4BE
module (one call and a flush) and by icvconv.  A file is OK when both give
exactly the text; for CPython the module's U+00B7 and U+2014 stand for
CPython's U+30FB and U+2015 (the same GB2312 codes).  For each file that is
not OK the first difference is shown: the byte offset and the bytes around it
when reading stops, else the first differing character.

Usage: tools/hz_reader_share.py [BUILD_DIR]   (default: build)
"""
import ctypes
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "decoder"))
from hz_python_crosscheck import Decoder, mo_strings  # noqa: E402
from hz_real_writers import FROM_CPYTHON, TO_CPYTHON, Icu  # noqa: E402

MO_GLOB = "/usr/share/locale/zh_CN/LC_MESSAGES/*.mo"


def writable(write, read, text, cache):
    """text without the characters that write cannot write or read cannot
    give back; and how many were left out."""
    kept = []
    for ch in text:
        if ch not in cache:
            hz = write(ch)
            cache[ch] = hz is not None and read(hz) == ch
        if cache[ch]:
            kept.append(ch)
    return "".join(kept), len(text) - len(kept)


def cpython_write(text):
    try:
        return "".join(TO_CPYTHON.get(ch, ch) for ch in text).encode("hz")
    except UnicodeEncodeError:
        return None


def cpython_read(data):
    try:
        return "".join(FROM_CPYTHON.get(ch, ch) for ch in data.decode("hz"))
    except UnicodeDecodeError:
        return None


def first_difference(got, want):
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return "character %d: read %r, text %r" % (at, got[at: at + 8], want[at: at + 8])


def module_read(dec, data):
    """(text, None) or (None, description of where reading stopped)."""
    ret, err, out, left = dec.call(data, 4 * len(data) + 16)
    dec.call(None, 16)
    if ret == ctypes.c_size_t(-1).value:
        at = len(data) - left
        return None, "errno %d at byte %d: %r | %r" % (err, at, data[max(0, at - 12): at], data[at: at + 12])
    return out.decode("utf-32-be"), None


def icvconv_read(icvconv, module_dir, data):
    r = subprocess.run([icvconv, "--module-dir=" + module_dir, "-f", "HZ-GB2312", "-t", "UTF-8"],
                       input=data, capture_output=True, timeout=120)
    if r.returncode != 0:
        return None, "exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace").strip())
    return r.stdout.decode("utf-8"), None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    module_dir = os.path.join(build, "iconv")
    icvconv = os.path.join(build, "bin", "icvconv")
    dec = Decoder(os.path.join(module_dir, "HZ-GB2312%UCS-4BE.so"))
    icu = Icu()
    writers = [("ICU", icu.encode, icu.decode), ("CPython", cpython_write, cpython_read)]
    files = sorted(glob.glob(MO_GLOB))
    status = 0
    for name, write, read in writers:
        cache, ok, bad, chars, dropped, hz_bytes = {}, 0, [], 0, 0, 0
        for path in files:
            text, left_out = writable(write, read, "\n".join(mo_strings(path)), cache)
            chars += len(text)
            dropped += left_out
            hz = write(text)
            hz_bytes += len(hz)
            problems = []
            for reader, (got, stop) in (("module", module_read(dec, hz)),
                                        ("icvconv", icvconv_read(icvconv, module_dir, hz))):
                if stop:
                    problems.append("%s stops, %s" % (reader, stop))
                elif got != text:
                    problems.append("%s differs at %s" % (reader, first_difference(got, text)))
            if problems:
                bad.append((os.path.basename(path), problems))
            else:
                ok += 1
        print("%s: %d files, %d OK, %d not OK (%d characters, %d HZ bytes; %d characters left out as unwritable)"
              % (name, len(files), ok, len(bad), chars, hz_bytes, dropped))
        for base, problems in bad:
            for p in problems:
                print("  %s: %s" % (base, p))
        status |= bool(bad)
    dec.close()
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
