"""The same conversion on a Dask LocalCluster of two worker processes
(loopback only), one of them killed in the middle."""

import json
import logging
import os
import signal

import pytest

import icvhz
import icvhz._tree as tree
from trees import make_tree

distributed = pytest.importorskip("distributed")


@pytest.fixture
def cluster():
    # A hard bound on the whole test: a cluster that hangs must not hold ctest.
    signal.alarm(240)
    c = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                 dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(c)
    try:
        yield c, client
    finally:
        client.close()
        c.close()
        signal.alarm(0)


def check_tree(src, dst, files):
    with open(os.path.join(dst, tree.MANIFEST), encoding="utf-8") as f:
        recs = [json.loads(x) for x in f]
    paths = [r["path"] for r in recs]
    assert sorted(paths) == sorted(os.path.relpath(p, src) for p in files)  # each file once
    for p in files:
        with open(p, "rb") as f:
            want = icvhz.convert(f.read(), "UTF-8", "HZ")
        with open(os.path.join(dst, os.path.relpath(p, src)), "rb") as f:
            assert f.read() == want
    left = [n for _, _, fs in os.walk(dst) for n in fs if n.endswith(".tmp")]
    assert left == []
    return recs


def test_cluster_converts_tree_with_a_worker_killed(tmp_path, cluster):
    c, client = cluster
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    files = make_tree(src, 300, lines_per_file=60)
    seen, killed = [], []
    before = set(client.scheduler_info()["workers"])

    def on_result(rec):
        seen.append(rec)
        if len(seen) == 20 and not killed:
            pid = int(rec["worker"].rsplit(":", 1)[1])
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    status = tree.convert_tree([src], dst, "UTF-8", "HZ", scheduler=client, on_result=on_result, progress=False)
    assert killed and status == 0
    recs = check_tree(src, dst, files)
    assert all(r["status"] == "converted" for r in recs)
    # The killed worker's place was taken by a new process, which converted some files.
    workers = {r["worker"] for r in recs[20:]}
    assert not any(w.endswith(f":{killed[0]}") for w in workers)
    assert set(client.scheduler_info()["workers"]) != before

    # Run again on the cluster: the manifest says everything is done.
    again = []
    assert tree.convert_tree([src], dst, "UTF-8", "HZ", scheduler=client, on_result=again.append,
                             progress=False) == 0
    assert again == []
