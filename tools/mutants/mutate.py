#!/usr/bin/env python3
"""Reads the mutant list and applies one mutant to a tree.

  mutate.py LIST ids                  every id, one a line
  mutate.py LIST show ID              the record
  mutate.py LIST apply ROOT ID        applies it; exit 3 when its text is not
                                      found exactly once (stale)
  mutate.py LIST check ROOT           applies nothing; lists the stale ones
"""
import sys

KEYS = ("id", "file", "find", "repl", "note")


def read_list(path):
    records, cur = [], {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if cur:
                    records.append(cur)
                    cur = {}
                continue
            key, sep, value = line.partition(": ")
            if not sep or key not in KEYS or key in cur:
                sys.exit(f"{path}:{n}: not a record line: {line!r}")
            cur[key] = value
    if cur:
        records.append(cur)
    seen = set()
    for r in records:
        missing = [k for k in KEYS if k not in r]
        if missing:
            sys.exit(f"{path}: record {r.get('id', '?')} lacks {', '.join(missing)}")
        if r["id"] in seen:
            sys.exit(f"{path}: id {r['id']} twice")
        if r["find"] == r["repl"]:
            sys.exit(f"{path}: record {r['id']} changes nothing")
        seen.add(r["id"])
    return records


def find(records, mid):
    for r in records:
        if r["id"] == mid:
            return r
    sys.exit(f"no mutant {mid}")


def occurrences(root, r):
    try:
        with open(f"{root}/{r['file']}", encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None, 0
    return text, text.count(r["find"])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    records = read_list(sys.argv[1])
    cmd = sys.argv[2]
    if cmd == "ids":
        for r in records:
            print(r["id"])
    elif cmd == "show":
        r = find(records, sys.argv[3])
        for k in KEYS:
            print(f"{k}: {r[k]}")
    elif cmd == "apply":
        root, r = sys.argv[3], find(records, sys.argv[4])
        text, n = occurrences(root, r)
        if n != 1:
            print(f"{r['id']}: text found {n} times in {r['file']}" if text is not None
                  else f"{r['id']}: no file {r['file']}", file=sys.stderr)
            sys.exit(3)
        with open(f"{root}/{r['file']}", "w", encoding="utf-8") as f:
            f.write(text.replace(r["find"], r["repl"], 1))
    elif cmd == "check":
        root, bad = sys.argv[3], 0
        for r in records:
            _, n = occurrences(root, r)
            if n != 1:
                bad += 1
                print(f"{r['id']}\t{r['file']}\tfound {n} times")
        sys.exit(1 if bad else 0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
