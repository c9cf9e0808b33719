"""The driver's reply layouts as quarlen reads them, taken from quarlen's own
sources so that the access-point peer writes its counters where the tool
looks and no second copy of the offsets can drift:
  - reply and record lengths and the station-info offsets: the
    `constexpr size_t` values of gather.h, hierarchy.h and gather.cpp, and
    the record sizes their static_asserts fix;
  - counter offsets: the field tables of gather.cpp (`kStaFields`,
    `kVapFields`, `kRadio0Fields`, `kRadio12Fields`), one row per record
    field: `{FIELD(record, name), block offset, block width[, true]}`.

`constant(name)` gives one of those lengths or offsets; `fields(table)` maps each field name of a
table to (block offset, width in bytes). Words quarlen reads by code rather
than by table stay written out in ap_driver.py.
"""
import functools
import os
import re

from ..core import paths

QUARLEN_DIR = os.path.join(paths.SOURCE_DIR, "quarlen")

_LENGTH = re.compile(r"^constexpr size_t (k\w+) = ([\w *]+);", re.M)
_SIZE = re.compile(r"^static_assert\(sizeof\((\w+)\) == (\d+)\);", re.M)
_TABLE = re.compile(r"^constexpr field_copy (k\w+)\[\] = \{(.*?)^\};", re.M | re.S)
_ROW = re.compile(r"\{FIELD\(\w+, (\w+)\), (\d+), (\d+)(?:, true)?\}")


def _source(name):
    with open(os.path.join(QUARLEN_DIR, name)) as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def _lengths():
    found = {}
    for name in ("gather.h", "hierarchy.h", "gather.cpp"):
        text = _source(name)
        for key, expr in _LENGTH.findall(text):
            # a number, or a product of lengths defined above it; others are
            # not lengths of a reply
            parts = [part.strip() for part in expr.split("*")]
            if all(part.isdigit() or part in found for part in parts):
                value = 1
                for part in parts:
                    value *= int(part) if part.isdigit() else found[part]
                found[key] = value
        for record, size in _SIZE.findall(text):
            found[record] = int(size)
    return found


def constant(name):
    """A length or offset quarlen defines (e.g. "kStaBlockLen", "kRssi") or a
    record size it fixes (e.g. "vap_stats"); KeyError when it has no such name."""
    return _lengths()[name]


@functools.lru_cache(maxsize=None)
def _tables():
    tables = {}
    for table, body in _TABLE.findall(_source("gather.cpp")):
        rows = {}
        for name, offset, width in _ROW.findall(body):
            if name in rows:
                raise ValueError("%s names %s twice" % (table, name))
            rows[name] = (int(offset), int(width))
        tables[table] = rows
    return tables


def fields(table):
    """{field name: (block offset, width)} of one of quarlen's field tables."""
    rows = _tables()[table]
    if not rows:
        raise ValueError("no rows read from quarlen's %s" % table)
    return rows
