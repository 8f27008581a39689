"""A tree of real files for the conversion tests: the machine's zh_CN
message catalogue lines, written as UTF-8, a file per catalogue and chunk."""

import os

from conftest import FALLBACK, _in_gb2312, catalogue_lines


def make_tree(root, files, lines_per_file=40):
    lines = [x for x in catalogue_lines(limit=files * lines_per_file * 2) if _in_gb2312(x)] or FALLBACK
    made = []
    for i in range(files):
        sub = os.path.join(root, f"d{i % 7}", f"e{i % 3}")
        os.makedirs(sub, exist_ok=True)
        chunk = [lines[(i * lines_per_file + k) % len(lines)] for k in range(lines_per_file)]
        p = os.path.join(sub, f"f{i:04d}.txt")
        with open(p, "w", encoding="utf-8") as f:
            f.write("\n".join(chunk) + "\n")
        made.append(p)
    return made
