"""The switch driver's request codes and records as vorlind builds them,
taken from the switch driver's interface header that vorlind builds them
with (the one the preload's wire header includes), so that the switch peer reads and writes the bytes the
daemon lays out and no second copy of them can drift:
  - `code(name)`: a request code, e.g. code("GROUP_SET") for SWITCH_REQ_GROUP_SET;
  - `size(record)`: a record size its static_asserts fix, e.g. size("SwitchAclRule");
  - `offset(record, field)`: a field offset they fix.
"""
import functools
import os
import re

from ..core import paths

HEADER = os.path.join(paths.SOURCE_DIR, "platform", "switchdev", "include", "switchdev.h")

_CODE = re.compile(r"^\s*SWITCH_REQ_(\w+) = (\d+),", re.M)
_SIZE = re.compile(r"^static_assert\(sizeof\((\w+)\) == (\d+)\);", re.M)
_OFFSET = re.compile(r"^static_assert\(offsetof\((\w+), (\w+)\) == (\d+)\);", re.M)


@functools.lru_cache(maxsize=None)
def _facts():
    with open(HEADER) as f:
        text = f.read()
    codes = {name: int(v) for name, v in _CODE.findall(text)}
    sizes = {rec: int(v) for rec, v in _SIZE.findall(text)}
    offsets = {(rec, field): int(v) for rec, field, v in _OFFSET.findall(text)}
    if not codes or not sizes:
        raise ValueError("no request codes or record sizes read from %s" % HEADER)
    return codes, sizes, offsets


def code(name):
    return _facts()[0][name]


def size(record):
    return _facts()[1][record]


def offset(record, field):
    return _facts()[2][(record, field)]
