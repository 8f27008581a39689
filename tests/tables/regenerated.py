#!/usr/bin/env python3
"""Every committed generated table is what its generator makes today from the
public data on the machine: each generator runs into a scratch directory and
its output must equal the committed source byte for byte."""

import filecmp
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# (generator, file it is given, files it writes beside it -> committed path)
GENERATED = [
    ("tools/gen_gb2312_tables.py", "gb2312_tables.cpp",
     {"gb2312_tables.cpp": "encodings/gb2312_tables.cpp", "gb2312_index.cpp": "encodings/gb2312_index.cpp"}),
    ("tools/gen_translit_table.py", "glyphmap_table.cpp",
     {"glyphmap_table.cpp": "translit/glyphmap_table.cpp"}),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for generator, target, outputs in GENERATED:
            r = subprocess.run([sys.executable, os.path.join(ROOT, generator), os.path.join(scratch, target)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print(f"FAIL {generator}: exit {r.returncode}\n{r.stdout}{r.stderr}")
                failures += 1
                continue
            for made, committed in outputs.items():
                if filecmp.cmp(os.path.join(scratch, made), os.path.join(ROOT, committed), shallow=False):
                    print(f"ok   {committed}")
                else:
                    print(f"FAIL {committed} differs from what {generator} makes now; rerun it and commit")
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
