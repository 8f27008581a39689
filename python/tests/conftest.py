"""Shared fixtures: real Chinese text from the machine's message catalogues,
and the build tree's icvconv (the oracle for the file conversions)."""

import gettext
import glob
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# Lines both this project's tables and CPython's gb2312 table give alike
# (they differ at 0xA1A4 and 0xA1AA).
SHARED = re.compile(r"^[\x20-\x7e\u3000-\u303f\u4e00-\u9fff\uff01-\uff5e]*$")
FALLBACK = [
    "Hello, 世界! 中文 ~ 编码示例。",
    "本程序是自由软件；您可以按照自由软件基金会所发表的 GNU 通用公共许可证条款来修改和重新发布这一程序。",
    "无法打开文件 “%s”：%s",
    "用法：%s [选项]... [文件]...",
]


def catalogue_lines(locale="zh_CN", limit=None):
    lines = []
    for path in sorted(glob.glob(f"/usr/share/locale/{locale}/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                cat = gettext.GNUTranslations(f)
        except (OSError, UnicodeDecodeError):
            continue
        for msgid, msgstr in cat._catalog.items():
            if msgid and isinstance(msgstr, str):
                lines.extend(x for x in msgstr.split("\n") if x)
        if limit and len(lines) >= limit:
            break
    return lines[:limit] if limit else lines


def _in_gb2312(line):
    try:
        line.encode("hz")
        return True
    except UnicodeEncodeError:
        return False


@pytest.fixture(scope="session")
def real_lines():
    """Real zh_CN text that CPython's hz writes the same way."""
    lines = [x for x in catalogue_lines(limit=20000) if SHARED.match(x) and _in_gb2312(x)]
    return lines if len(lines) >= 100 else FALLBACK


@pytest.fixture(scope="session")
def icvconv():
    path = os.environ.get("ICVHZ_TEST_ICVCONV")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("ICVHZ_TEST_ICVCONV names no icvconv")
    return path


def pytest_report_header(config):
    return f"interpreter: {sys.executable} {sys.version.split()[0]}"
