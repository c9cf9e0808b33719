"""A CoreSight sysfs tree laid out in a directory that a test binds over
/sys/bus/coresight/devices inside a filesystem view.

Attributes are plain files named as the kernel names them; one left out
makes its open fail, one laid out as a directory makes its write fail at
open and its read fail at read, and one pointing at /dev/full makes writes
fail after a successful open."""
import os
import pathlib

DEVICES = "/sys/bus/coresight/devices"

ETF_CURR_SINK = "coresight-tmc-etf/curr_sink"
ETF_ENABLE_SINK = "coresight-tmc-etf/enable_sink"
ETR_OUT_MODE = "coresight-tmc-etr/out_mode"
TPIU_CURR_SINK = "coresight-tpiu/curr_sink"
TPIU_OUT_MODE = "coresight-tpiu/out_mode"
STM_ENABLE = "coresight-stm/enable"
STM_ENABLE_SOURCE = "coresight-stm/enable_source"
STM_HWEVENT_ENABLE = "coresight-stm/hwevent_enable"
HWEVENT_ENABLE = "coresight-hwevent/enable"
HWEVENT_SETREG = "coresight-hwevent/setreg"
SWAO_TIMESTAMP = "coresight-swao-csr/timestamp"

ALL = (ETF_CURR_SINK, ETF_ENABLE_SINK, ETR_OUT_MODE, TPIU_CURR_SINK, TPIU_OUT_MODE,
       STM_ENABLE, STM_ENABLE_SOURCE, STM_HWEVENT_ENABLE, HWEVENT_ENABLE,
       HWEVENT_SETREG, SWAO_TIMESTAMP)

MISSING = "missing"      # no file: open fails
DIRECTORY = "directory"  # a directory: write-open fails, read fails
FULL = "full"            # /dev/full: open works, write fails


class CoresightTree:
    """The directory standing in for the devices folder."""

    def __init__(self, root, layout=None, timestamp="0\n"):
        """`layout` maps attributes to MISSING, DIRECTORY, FULL or initial
        text; attributes not named are empty files (the timestamp holds
        `timestamp`)."""
        self.root = pathlib.Path(root)
        layout = dict(layout or {})
        for attr in ALL:
            kind = layout.get(attr, timestamp if attr == SWAO_TIMESTAMP else "")
            path = self.root / attr
            path.parent.mkdir(parents=True, exist_ok=True)
            if kind == MISSING:
                continue
            if kind == DIRECTORY:
                path.mkdir()
            elif kind == FULL:
                path.symlink_to("/dev/full")
            else:
                path.write_text(kind)

    def read(self, attr):
        """What has been written to an attribute (it starts empty), or None
        when it is not a plain file."""
        path = self.root / attr
        if path.is_symlink() or not path.is_file():
            return None
        return path.read_bytes()

    def contents(self):
        """Every plain-file attribute and what it holds."""
        return {attr: self.read(attr) for attr in ALL if self.read(attr) is not None}

    def clear(self):
        for attr in ALL:
            path = self.root / attr
            if path.is_file() and not path.is_symlink():
                path.write_bytes(b"")
