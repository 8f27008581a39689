"""Converting trees and lists of files, one task per file, on local worker
processes or on a Dask distributed cluster.

Each output is written to a hidden file beside its place and renamed over
it only when the whole input converted, so no output file is ever partial.
A manifest (DST/.icvhz-manifest.jsonl, one JSON record a line, written by
the coordinating process alone) records each file's result; a second run
skips every file the manifest shows converted from a source of the same
size and modification time with the same options, whose output is there.
"""

import concurrent.futures
import errno
import json
import multiprocessing
import os
import re
import secrets
import socket
import sys

from . import _icvhz

MANIFEST = ".icvhz-manifest.jsonl"
_TMP = re.compile(r"^\..+\.icvhz-[0-9a-f]{16}\.tmp$")

# Per file, as icvconv's exit status: 0 exact, 1 stopped by illegal or
# incomplete input or characters replaced, 2 could not be read or written.
EXACT, LOSSY, TROUBLE = 0, 1, 2


class UsageError(Exception):
    pass


def _tmp_name(dst):
    d, base = os.path.split(dst)
    return os.path.join(d, f".{base}.icvhz-{secrets.token_hex(8)}.tmp")


def convert_one(task):
    """Converts one file; runs in a worker.  task: dict with src, dst, rel,
    from_, to, flags, module_dirs.  Returns the manifest record."""
    src, dst = task["src"], task["dst"]
    rec = {"path": task["rel"], "src": src, "from": task["from_"], "to": task["to"], "flags": task["flags"],
           "worker": f"{socket.gethostname()}:{os.getpid()}"}
    try:
        st = os.stat(src)
    except OSError as e:
        rec.update(status="failed", reason=f"cannot read: {e.strerror}", exit=TROUBLE)
        return rec
    rec.update(size=st.st_size, mtime_ns=st.st_mtime_ns)
    tmp = None
    try:
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        fd_in = os.open(src, os.O_RDONLY | os.O_CLOEXEC)
        try:
            tmp = _tmp_name(dst)
            fd_out = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            try:
                status, offset, exact, detail, err, replaced, illegal = _icvhz.convert_fd(
                    fd_in, fd_out, task["from_"], task["to"], task["flags"], task["module_dirs"])
                # On disk before it takes the place of the old file, as icvconv -o does.
                if status == "ok":
                    os.fsync(fd_out)
            finally:
                os.close(fd_out)
        finally:
            os.close(fd_in)
    except LookupError as e:
        _remove(tmp)
        rec.update(status="failed", reason=str(e), exit=TROUBLE)
        return rec
    except OSError as e:
        _remove(tmp)
        rec.update(status="failed", reason=f"{e.filename or dst}: {e.strerror}", exit=TROUBLE)
        return rec
    if status == "ok":
        try:
            os.rename(tmp, dst)
            _sync_dir(os.path.dirname(dst))
        except OSError as e:
            _remove(tmp)
            rec.update(status="failed", reason=f"cannot rename to {dst}: {e.strerror}", exit=TROUBLE)
            return rec
        rec["out_size"] = os.stat(dst).st_size
        lost = replaced + illegal
        if lost:
            rec.update(status="replaced", replaced=replaced, illegal=illegal, exit=LOSSY)
        else:
            rec.update(status="converted", exit=EXACT)
        return rec
    _remove(tmp)
    if status in ("illegal", "incomplete", "unconvertible"):
        what = {"illegal": "illegal input", "incomplete": "incomplete character or shift sequence at end of input",
                "unconvertible": "cannot convert"}[status]
        rec.update(status="failed", offset=offset, offset_exact=exact, reason=f"{what}: {detail}" if detail else what,
                   exit=LOSSY)
    elif status in ("read_error", "write_error"):
        rec.update(status="failed", reason=f"{status.replace('_', ' ')}: {os.strerror(err)}", exit=TROUBLE)
    else:
        rec.update(status="failed", reason=f"internal error: {detail}", exit=TROUBLE)
    return rec


def _sync_dir(path):
    """The rename itself on disk: the directory that holds the new name."""
    fd = os.open(path or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove(path):
    if path:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def plan(sources, to_dir):
    """[(src, rel)]: a directory's files by their path below it, a file by its name."""
    to_real = os.path.realpath(to_dir)
    found = []
    for s in sources:
        if os.path.isdir(s):
            root = os.path.realpath(s)
            for d, dirs, files in os.walk(root):
                # The destination inside a source is not a source.
                dirs[:] = sorted(x for x in dirs if os.path.realpath(os.path.join(d, x)) != to_real)
                for f in sorted(files):
                    p = os.path.join(d, f)
                    if os.path.isfile(p) and not os.path.islink(p):
                        found.append((p, os.path.relpath(p, root)))
        elif os.path.exists(s):
            found.append((os.path.abspath(s), os.path.basename(s)))
        else:
            raise UsageError(f"{s}: {os.strerror(errno.ENOENT)}")
    seen = {}
    for src, rel in found:
        if rel in seen and seen[rel] != src:
            raise UsageError(f"{seen[rel]} and {src} would both be written to {os.path.join(to_dir, rel)}")
        seen[rel] = src
    return found


def read_manifest(path):
    """{rel: last record}; a line cut short by a stop is passed over."""
    done = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if isinstance(rec, dict) and "path" in rec:
                    done[rec["path"]] = rec
    except FileNotFoundError:
        pass
    return done


def _still_done(rec, task, dst):
    if not rec or rec.get("status") not in ("converted", "replaced"):
        return False
    if (rec.get("src"), rec.get("from"), rec.get("to"), rec.get("flags")) != \
            (task["src"], task["from_"], task["to"], task["flags"]):
        return False
    try:
        st, out = os.stat(task["src"]), os.stat(dst)
    except OSError:
        return False
    return st.st_size == rec.get("size") and st.st_mtime_ns == rec.get("mtime_ns") and out.st_size == rec.get("out_size")


class _Local:
    """A pool of worker processes; a pool broken by a dead worker is made
    anew and what it had not finished is run again."""

    def __init__(self, workers):
        self.workers = workers
        self.ctx = multiprocessing.get_context("forkserver")
        self.pool = None

    def __enter__(self):
        self.pool = concurrent.futures.ProcessPoolExecutor(self.workers, mp_context=self.ctx)
        return self

    def __exit__(self, *exc):
        self.pool.shutdown(cancel_futures=True)

    def width(self):
        return self.workers

    def run(self, tasks, window, on_done):
        pending = list(reversed(tasks))
        retried = set()
        live = {}
        while pending or live:
            while pending and len(live) < window:
                t = pending.pop()
                live[self.pool.submit(convert_one, t)] = t
            finished, _ = concurrent.futures.wait(live, return_when=concurrent.futures.FIRST_COMPLETED)
            broken = False
            for f in finished:
                t = live.pop(f)
                try:
                    on_done(f.result())
                except concurrent.futures.process.BrokenProcessPool:
                    broken = True
                    if t["rel"] in retried:
                        on_done(_lost(t, "the worker process died twice converting it"))
                    else:
                        retried.add(t["rel"])
                        pending.append(t)
            if broken:
                for f, t in live.items():
                    pending.append(t)
                live.clear()
                self.pool.shutdown(cancel_futures=True)
                self.pool = concurrent.futures.ProcessPoolExecutor(self.workers, mp_context=self.ctx)


class _Dask:
    """The same tasks on a Dask distributed cluster; the scheduler runs a
    task again on another worker when its worker dies."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.client = None
        self.own = False

    def __enter__(self):
        try:
            import distributed
        except ImportError as e:
            raise UsageError(f"--scheduler needs Dask distributed (Debian's python3-distributed): {e}") from e
        self.distributed = distributed
        if isinstance(self.scheduler, str):
            self.client = distributed.Client(self.scheduler, timeout=30)
            self.own = True
        else:
            self.client = self.scheduler  # a Client made by the caller
        return self

    def __exit__(self, *exc):
        if self.own:
            self.client.close()

    def width(self):
        return max(1, sum(self.client.nthreads().values()))

    def run(self, tasks, window, on_done):
        dd = self.distributed
        pending = list(reversed(tasks))

        def submit(t):
            return self.client.submit(convert_one, t, pure=False, key=f"icvhz-convert-{secrets.token_hex(8)}")

        live = {}  # key -> (future, task); the futures are held so that the cluster keeps the tasks
        while pending and len(live) < window:
            t = pending.pop()
            f = submit(t)
            live[f.key] = (f, t)
        ac = dd.as_completed([f for f, _ in live.values()])
        for f in ac:
            _, t = live.pop(f.key)
            try:
                on_done(f.result())
            except Exception as e:  # the cluster gave up on it (workers kept dying)
                on_done(_lost(t, f"the cluster could not run it: {type(e).__name__}: {e}"))
            f.release()
            if pending:
                t2 = pending.pop()
                nf = submit(t2)
                live[nf.key] = (nf, t2)
                ac.add(nf)


def _lost(task, why):
    return {"path": task["rel"], "src": task["src"], "from": task["from_"], "to": task["to"],
            "flags": task["flags"], "status": "failed", "reason": why, "exit": TROUBLE}


def convert_tree(sources, to_dir, from_, to, flags=0, *, workers=None, scheduler=None, module_dirs=None,
                 progress=None, on_result=None, manifest=None, say=None):
    """Converts every file of `sources` to the same relative path under
    `to_dir`; returns icvconv's exit status (the worst over the files).

    scheduler: a Dask scheduler address or a distributed.Client; else
    `workers` local processes (default: the CPU count).  on_result is
    called in this process with each manifest record as it is written."""
    say = say or (lambda msg: print(f"icvhz: {msg}", file=sys.stderr))
    os.makedirs(to_dir, exist_ok=True)
    manifest = manifest or os.path.join(to_dir, MANIFEST)
    found = plan(sources, to_dir)
    done = read_manifest(manifest)
    dirs = list(module_dirs) if module_dirs else None
    tasks, skipped = [], 0
    status = EXACT
    for src, rel in found:
        dst = os.path.join(to_dir, rel)
        t = {"src": src, "dst": dst, "rel": rel, "from_": from_, "to": to, "flags": flags, "module_dirs": dirs}
        if _still_done(done.get(rel), t, dst):
            skipped += 1
            status = max(status, done[rel].get("exit", EXACT))
            continue
        tasks.append(t)
    if skipped:
        say(f"{skipped} file(s) already converted (manifest {manifest})")
    sizes = {}
    for t in tasks:
        try:
            sizes[t["rel"]] = os.path.getsize(t["src"])
        except OSError:
            sizes[t["rel"]] = 0
    bar = None
    show = progress if progress is not None else sys.stderr.isatty()
    if show and tasks:
        from tqdm import tqdm
        bar = tqdm(total=sum(sizes.values()), unit="B", unit_scale=True, desc="icvhz convert", file=sys.stderr)
    engine = _Dask(scheduler) if scheduler is not None else _Local(workers or os.cpu_count() or 1)
    counts = {"converted": 0, "replaced": 0, "failed": 0}
    with open(manifest, "a", encoding="utf-8") as man, engine:
        def on_done(rec):
            nonlocal status
            man.write(json.dumps(rec, ensure_ascii=False) + "\n")
            man.flush()
            counts[rec["status"]] += 1
            status = max(status, rec["exit"])
            if rec["status"] == "failed":
                where = f" at {'' if rec.get('offset_exact', True) else 'or after '}byte offset {rec['offset']}" \
                    if "offset" in rec else ""
                msg = f"{rec['src']}: {rec['reason']}{where}"
                bar.write(f"icvhz: {msg}", file=sys.stderr) if bar else say(msg)
            if bar:
                bar.update(sizes.get(rec["path"], 0))
            if on_result:
                on_result(rec)

        window = max(8, 4 * engine.width())
        engine.run(tasks, window, on_done)
        os.fsync(man.fileno())
    if bar:
        bar.close()
    _sweep(to_dir, tasks)
    if counts["replaced"] or counts["failed"]:
        say(f"{counts['converted']} converted, {counts['replaced']} with characters replaced, "
            f"{counts['failed']} failed (manifest {manifest})")
    return status


def _sweep(to_dir, tasks):
    """Removes hidden files a worker killed in the middle left behind."""
    for d in {os.path.dirname(t["dst"]) for t in tasks}:
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for n in names:
            if _TMP.match(n):
                _remove(os.path.join(d, n))
