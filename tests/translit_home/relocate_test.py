#!/usr/bin/env python3
"""An installed tree transliterates wherever it is, also after it is moved,
and loads its transliteration library only from its own place: a library
planted in the current directory or named by an environment variable is
never loaded.  The installed icvconv warns when no library is loaded.

Environment: CMAKE_COMMAND, ICV_BUILD_DIR, ICV_BINDIR, ICV_MODULE_SUBDIR,
ICV_GCONV_SUBDIR (empty without the bridge), PLANTED (a library that
answers "PLANTED"), PLANTED_MARKER (the file it leaves when mapped).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

E = os.environ
TEXT = "臺灣€\n".encode()
WANT = b"~{L(Me~}EUR\n"  # the build tree's library: simplified forms and EUR


class Relocated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="icvhz_reloc_")
        prefix = os.path.join(cls.root, "prefix")
        r = subprocess.run([E["CMAKE_COMMAND"], "--install", E["ICV_BUILD_DIR"], "--prefix", prefix],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        cls.prefix = os.path.join(cls.root, "moved")
        os.rename(prefix, cls.prefix)
        cls.library = os.path.join(cls.prefix, E["ICV_MODULE_SUBDIR"], "64", "glyphmap.so.1")
        # A current directory with the fake wherever a relative look-up could reach.
        cls.plant = os.path.join(cls.root, "plant")
        for rel in ("glyphmap.so.1", "64/glyphmap.so.1", "iconv/64/glyphmap.so.1", "lib/iconv/64/glyphmap.so.1",
                    "usr/lib/iconv/64/glyphmap.so.1", "libdir/glyphmap.so.1"):
            os.makedirs(os.path.dirname(os.path.join(cls.plant, rel)), exist_ok=True)
            shutil.copy(E["PLANTED"], os.path.join(cls.plant, rel))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        if os.path.exists(E["PLANTED_MARKER"]):
            os.remove(E["PLANTED_MARKER"])

    def planted_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("ICV_MODULE_PATH", "GCONV_PATH")}
        fake = os.path.join(self.plant, "glyphmap.so.1")
        env.update(LD_LIBRARY_PATH=os.path.join(self.plant, "libdir"), ICV_TRANSLIT_PATH=fake,
                   ICV_TRANSLIT=fake, GLYPHMAP=fake, GLYPHMAP_PATH=fake, ICV_TRANSLIT_LIBRARY=fake)
        return env

    def icvconv(self, *args):
        tool = os.path.join(self.prefix, E["ICV_BINDIR"], "icvconv")
        return subprocess.run([tool, "-f", "UTF-8", "-t", "HZ-GB2312", *args], input=TEXT, capture_output=True,
                              env=self.planted_env(), cwd=self.plant)

    def assert_not_planted(self, out):
        self.assertNotIn(b"PLANTED", out)
        self.assertFalse(os.path.exists(E["PLANTED_MARKER"]), "the planted library was loaded")

    def test_moved_tree_transliterates_with_its_own_library(self):
        r = self.icvconv("--translit")
        self.assertEqual(r.stdout, WANT, r.stderr)
        self.assertNotIn(b"no transliteration library", r.stderr)
        self.assert_not_planted(r.stdout)

    def test_without_its_library_nothing_else_is_loaded_and_icvconv_warns(self):
        aside = self.library + ".aside"
        os.rename(self.library, aside)
        try:
            r = self.icvconv("--translit")
            # The configured fallback may exist on this machine; it is not the fake.
            self.assert_not_planted(r.stdout)
            if not os.path.exists("/usr/lib/iconv/64/glyphmap.so.1"):
                self.assertEqual(r.stdout, b"???\n")
                self.assertEqual(r.stderr.count(b"loaded no transliteration library"), 1, r.stderr)
            # Only when it was asked for.
            self.assertNotIn(b"transliteration library", self.icvconv().stderr)
            self.assertNotIn(b"transliteration library", self.icvconv("-s", "--translit").stderr)
        finally:
            os.rename(aside, self.library)

    @unittest.skipUnless(E.get("ICV_GCONV_SUBDIR"), "no gconv bridge in this build")
    def test_moved_bridge_transliterates_with_its_own_library(self):
        env = self.planted_env()
        env["GCONV_PATH"] = os.path.join(self.prefix, E["ICV_GCONV_SUBDIR"])
        r = subprocess.run(["iconv", "-f", "UTF-8", "-t", "HZ-GB2312//TRANSLIT"], input=TEXT,
                           capture_output=True, env=env, cwd=self.plant)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, WANT)
        self.assert_not_planted(r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
