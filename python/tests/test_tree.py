"""python3 -m icvhz convert with local workers: outputs as icvconv writes
them, the manifest, resuming, exit status."""

import json
import os
import subprocess
import sys

import pytest

from trees import make_tree

MANIFEST = ".icvhz-manifest.jsonl"


def cli(*args):
    return subprocess.run([sys.executable, "-m", "icvhz", "convert", *args], capture_output=True, text=True,
                          timeout=240)


def manifest(dst):
    with open(os.path.join(dst, MANIFEST), encoding="utf-8") as f:
        return [json.loads(x) for x in f]


def icvconv_out(icvconv, src, *args):
    r = subprocess.run([icvconv, *args, src], capture_output=True)
    return r.returncode, r.stdout


def leftovers(dst):
    return [n for _, _, fs in os.walk(dst) for n in fs if ".icvhz-" in n and n != MANIFEST]


def test_tree_converted_as_icvconv_does(tmp_path, icvconv):
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = make_tree(str(src), 60)
    # One file GB2312 cannot hold whole, one illegal UTF-8 file.
    lossy = src / "lossy.txt"
    lossy.write_text("中文 \u20ac 臺\n", encoding="utf-8")
    bad = src / "d0" / "bad.txt"
    bad.write_bytes("中文".encode() + b"\xff rest\n")
    r = cli(str(src), "--to-dir", str(dst), "--from", "UTF-8", "--to", "HZ", "--workers", "2")
    assert r.returncode == 1, r.stderr
    assert "bad.txt" in r.stderr and "byte offset 6" in r.stderr
    recs = {x["path"]: x for x in manifest(dst)}
    assert len(recs) == len(files) + 2 == len(manifest(dst))
    for p in files:
        rel = os.path.relpath(p, src)
        rc, want = icvconv_out(icvconv, p, "-f", "UTF-8", "-t", "HZ")
        assert rc == 0 and (dst / rel).read_bytes() == want
        assert recs[rel]["status"] == "converted"
    # As icvconv, a character the target lacks stops the file.
    assert recs["lossy.txt"]["status"] == "failed" and recs["lossy.txt"]["offset"] == 7
    assert not (dst / "lossy.txt").exists()
    b = recs[os.path.join("d0", "bad.txt")]
    assert b["status"] == "failed" and b["offset"] == 6
    assert not (dst / "d0" / "bad.txt").exists()
    assert leftovers(dst) == []

    # Resuming: only the failed file runs again, and a changed source.
    with open(files[3], "a", encoding="utf-8") as f:
        f.write("多一行\n")
    r2 = cli(str(src), "--to-dir", str(dst), "--from", "UTF-8", "--to", "HZ", "--workers", "2")
    assert r2.returncode == 1
    again = manifest(dst)[len(recs):]
    assert sorted(x["path"] for x in again) == sorted([os.path.relpath(files[3], src), os.path.join("d0", "bad.txt"),
                                                       "lossy.txt"])
    assert (dst / os.path.relpath(files[3], src)).read_bytes() == icvconv_out(icvconv, files[3], "-f", "UTF-8",
                                                                              "-t", "HZ")[1]
    # Fixed, the tree is exact.
    bad.write_bytes("中文 rest\n".encode())
    lossy.write_text("中文\n", encoding="utf-8")
    r3 = cli(str(src), "--to-dir", str(dst), "--from", "UTF-8", "--to", "HZ")
    assert r3.returncode == 0, r3.stderr


def test_options_and_trouble(tmp_path, icvconv):
    src = tmp_path / "a.txt"
    src.write_text("臺灣 \u20ac\n", encoding="utf-8")
    dst = tmp_path / "out"
    r = cli(str(src), "--to-dir", str(dst), "-f", "UTF-8", "-t", "HZ//TRANSLIT", "--workers", "1")
    # Every character got an answer: exit 0, as icvconv's.
    assert r.returncode == subprocess.run([icvconv, "-f", "UTF-8", "-t", "HZ//TRANSLIT", str(src)],
                                          capture_output=True).returncode == 0
    assert (dst / "a.txt").read_bytes() == icvconv_out(icvconv, str(src), "-f", "UTF-8", "-t", "HZ",
                                                       "--translit")[1]
    # An unknown conversion, a missing source, two sources for one place: status 2.
    assert cli(str(src), "--to-dir", str(dst), "-f", "UTF-8", "-t", "GBK").returncode == 2
    assert cli(str(tmp_path / "none"), "--to-dir", str(dst), "-f", "UTF-8", "-t", "HZ").returncode == 2
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "a.txt").write_text("a")
    assert cli(str(src), str(tmp_path / "x"), "--to-dir", str(dst), "-f", "UTF-8", "-t", "HZ").returncode == 2
    if os.getuid() != 0:
        locked = tmp_path / "locked.txt"
        locked.write_text("x")
        locked.chmod(0)
        assert cli(str(locked), "--to-dir", str(dst), "-f", "UTF-8", "-t", "HZ").returncode == 2


def test_killed_local_worker_reruns_its_file(tmp_path):
    # A pool whose worker dies is made anew and the file converted once more.
    import icvhz._tree as tree
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(str(src), 30)
    seen = []
    killed = []

    def on_result(rec):
        seen.append(rec["path"])
        if len(seen) == 5 and not killed:
            pid = int(rec["worker"].rsplit(":", 1)[1])
            os.kill(pid, 9)
            killed.append(pid)
    status = tree.convert_tree([str(src)], str(dst), "UTF-8", "HZ", workers=2, on_result=on_result, progress=False)
    assert killed
    assert status == 0
    assert sorted(seen) == sorted(set(seen)) and len(seen) == 30
    assert leftovers(dst) == []
