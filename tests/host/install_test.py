#!/usr/bin/env python3
"""Installs the build into a temporary prefix and uses the installed tree as a
user would: the tool with no options must find the installed modules, also
after the tree is moved, and pkg-config must point at the installed header.

Environment: CMAKE_COMMAND, ICV_BUILD_DIR, ICV_BINDIR, ICV_LIBDIR, ICV_MODULE_SUBDIR,
ICV_MANDIR, ICV_INCLUDEDIR, ICV_SOURCE_DIR, CC.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

E = os.environ
TEXT = "Hello, 世界! 中文 ~\n"
HZ = b"Hello, ~{J@=g~}! ~{VPND~} ~~\n"  # Python's "hz" codec agrees


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("ICV_MODULE_PATH", "PKG_CONFIG_PATH")}
    env.update(extra)
    return env


class Installed(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="icvhz_install_")
        self.prefix = os.path.join(self.root, "prefix")
        r = subprocess.run([E["CMAKE_COMMAND"], "--install", E["ICV_BUILD_DIR"], "--prefix", self.prefix],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def convert(self, prefix):
        tool = os.path.join(prefix, E["ICV_BINDIR"], "icvconv")
        sample = os.path.join(self.root, "sample.txt")
        with open(sample, "w", encoding="utf-8") as f:
            f.write(TEXT)
        r = subprocess.run([tool, "-v", "-f", "UTF-8", "-t", "HZ-GB2312", sample], capture_output=True,
                           env=clean_env(), cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, HZ)
        module = os.path.join(os.path.realpath(prefix), E["ICV_MODULE_SUBDIR"], "UCS-4BE%HZ-GB2312.so")
        self.assertIn(("(module %s)" % module.replace("UCS-4BE%", "UTF-8%")).encode(), r.stderr)
        r = subprocess.run([tool, "-l", "-v"], capture_output=True, env=clean_env(), cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("\nUCS-4BE -> HZ-GB2312\tmodule %s\n" % module).encode(), r.stdout)
        self.assertIn(("\nHZ-GB2312 -> UCS-4BE\tmodule %s\n" % module.replace("UCS-4BE%HZ-GB2312", "HZ-GB2312%UCS-4BE")).encode(),
                      b"\n" + r.stdout)

    def test_tool_finds_the_installed_modules_where_the_tree_is(self):
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, E["ICV_MANDIR"], "man1", "icvconv.1")))
        self.convert(self.prefix)
        moved = os.path.join(self.root, "elsewhere")
        os.rename(self.prefix, moved)
        self.convert(moved)

    def test_pkg_config_names_the_installed_header(self):
        env = clean_env(PKG_CONFIG_PATH=os.path.join(self.prefix, E["ICV_LIBDIR"], "pkgconfig"))
        cflags = subprocess.run(["pkg-config", "--cflags", "icvhz"], capture_output=True, text=True, env=env)
        self.assertEqual(cflags.returncode, 0, cflags.stderr)
        inc = cflags.stdout.split()
        self.assertTrue(inc and inc[0].startswith("-I"), cflags.stdout)
        self.assertEqual(os.path.realpath(inc[0][2:]), os.path.realpath(os.path.join(self.prefix, E["ICV_INCLUDEDIR"])))
        src = os.path.join(self.root, "use.c")
        with open(src, "w") as f:
            f.write("#include <icvhz/iconv_module.h>\nint main(void) { return CB_NON_ID_DISCARD == 0x0800 ? 0 : 1; }\n")
        r = subprocess.run([E.get("CC", "cc"), "-fsyntax-only", src] + inc, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        mdir = subprocess.run(["pkg-config", "--variable=moduledir", "icvhz"], capture_output=True, text=True, env=env)
        self.assertTrue(os.path.isfile(os.path.join(mdir.stdout.strip(), "HZ-GB2312%UCS-4BE.so")), mdir.stdout)

    def test_pkg_config_and_find_package_give_normalised_paths(self):
        # A prefix as a user may type it: the files must name the clean path.
        messy = os.path.join(self.root, "x", "..", "other") + "/"
        clean = os.path.join(self.root, "other")
        r = subprocess.run([E["CMAKE_COMMAND"], "--install", E["ICV_BUILD_DIR"], "--prefix", messy],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        env = clean_env(PKG_CONFIG_PATH=os.path.join(clean, E["ICV_LIBDIR"], "pkgconfig"))
        for var, want in (("moduledir", E["ICV_MODULE_SUBDIR"]), ("includedir", E["ICV_INCLUDEDIR"])):
            got = subprocess.run(["pkg-config", "--variable=" + var, "icvhz"], capture_output=True, text=True, env=env)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(got.stdout.strip(), os.path.join(clean, want))
        consumer = os.path.join(E["ICV_SOURCE_DIR"], "tests", "package", "consumer")
        build = os.path.join(self.root, "consumer")
        r = subprocess.run([E["CMAKE_COMMAND"], "-S", consumer, "-B", build, "-G", "Ninja",
                            "-DCMAKE_PREFIX_PATH=" + clean, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"],
                           capture_output=True, text=True, env=clean_env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([E["CMAKE_COMMAND"], "--build", build], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if E.get("ICV_SANITIZE"):
            # A plain program cannot load sanitized modules; building it is the check here.
            return
        r = subprocess.run([os.path.join(build, "consumer")], capture_output=True, env=clean_env(), cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, ("%s\nA~{VP~}B\n" % os.path.join(clean, E["ICV_MODULE_SUBDIR"])).encode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
