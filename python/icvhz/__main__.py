"""python3 -m icvhz convert SRC... --to-dir DST --from FROM --to TO [options]"""

import argparse
import os
import sys

from . import flag_word
from ._tree import UsageError, convert_tree


def _word(text):
    try:
        v = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f'invalid flag word "{text}"') from None
    if not 0 <= v <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f'invalid flag word "{text}"')
    return v


def _positive(text):
    try:
        v = int(text)
    except ValueError:
        v = 0
    if v < 1:
        raise argparse.ArgumentTypeError(f'invalid worker count "{text}"')
    return v


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m icvhz", description="Conversions through the icvhz modules.")
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("convert", help="convert trees or lists of files, one task per file",
                       description="Convert each file of SRC (a file, or a directory's every file) to the same "
                                   "relative path under DST, with a manifest of results in DST; a second run skips "
                                   "what the manifest shows done.  Exit status as icvconv's.")
    c.add_argument("sources", nargs="+", metavar="SRC")
    c.add_argument("--to-dir", required=True, metavar="DST")
    c.add_argument("-f", "--from", dest="from_", required=True, metavar="FROM")
    c.add_argument("-t", "--to", required=True, metavar="TO", help="TO//TRANSLIT and TO//IGNORE as in iconv(1)")
    c.add_argument("-c", dest="discard", action="store_true", help="drop illegal input and characters TO lacks")
    c.add_argument("--replace-char", action="store_true")
    c.add_argument("--replace-hex", action="store_true")
    c.add_argument("--restore-hex", action="store_true")
    c.add_argument("--translit", action="store_true")
    c.add_argument("--flags", type=_word, default=0, metavar="N")
    c.add_argument("--module-dir", action="append", default=[], metavar="DIRS")
    c.add_argument("--workers", type=_positive, metavar="N", help="local worker processes (default: the CPU count)")
    c.add_argument("--scheduler", metavar="ADDRESS", help="run the tasks on this Dask scheduler instead")
    c.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="a progress bar on standard error (default: when it is a terminal)")
    c.add_argument("--manifest", metavar="FILE", help="default: DST/.icvhz-manifest.jsonl")
    a = p.parse_args(argv)

    from . import _typed
    try:
        from_name = _typed(a.from_)[0]
        to_name, t_translit, t_ignore = _typed(a.to)
    except ValueError as e:
        p.error(str(e))
    word = flag_word(a.discard or t_ignore, a.replace_char, a.replace_hex, a.restore_hex, a.translit or t_translit,
                     a.flags)
    dirs = [d for arg in a.module_dir for d in arg.split(":") if d] or None
    if dirs:
        dirs = [os.path.abspath(d) for d in dirs]
    try:
        return convert_tree(a.sources, a.to_dir, from_name, to_name, word, workers=a.workers, scheduler=a.scheduler,
                            module_dirs=dirs, progress=a.progress, manifest=a.manifest)
    except UsageError as e:
        print(f"icvhz: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
