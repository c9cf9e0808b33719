"""A stand-in for the trace tool ventuctl, put on a program's PATH.

``Ventuctl(view, status=0)`` installs it at ``/tmp/bin/ventuctl`` in the
filesystem view (``BIN_DIR`` belongs at the front of the program's PATH).
Each run is kept in its own folder ``/tmp/ventuctl.runs/<n>``: the working
directory, standard input, the descriptors it was started with and the trace
configuration file of that directory as the tool saw it. It exits with
``status``. ``runs()`` reads them back, in order.
"""
import json
import os

from testbed.peers.fdrecord import LIST_FDS

BIN_DIR = "/tmp/bin"
RUNS_DIR = "/tmp/ventuctl.runs"
CONFIG_NAME = "obel_trace_config.bin"

# The descriptors are listed first, before the tool opens anything of its own.
_SCRIPT = """#!/usr/bin/python3 -I
import json, os, shutil, sys
""" + LIST_FDS + """runs = %(runs)r
os.makedirs(runs, exist_ok=True)
d = os.path.join(runs, str(len(os.listdir(runs))))
os.mkdir(d)
with open(os.path.join(d, "cwd"), "w") as f:
    f.write(os.getcwd() + "\\n")
with open(os.path.join(d, "fds"), "w") as f:
    json.dump(fds, f)
with open(os.path.join(d, "stdin"), "wb") as f:
    f.write(sys.stdin.buffer.read() if sys.stdin is not None else b"")
try:
    shutil.copyfile(%(config)r, os.path.join(d, "config"))
except OSError:
    pass
sys.exit(%(status)d)
"""


class Ventuctl:
    def __init__(self, view, status=0):
        self.view = view
        view.file(BIN_DIR + "/ventuctl", _SCRIPT % {"runs": RUNS_DIR, "config": CONFIG_NAME, "status": status},
                  0o755)

    def runs(self):
        """[{"cwd": str, "stdin": bytes, "fds": {int: str}, "config": bytes or None}]
        of every run so far."""
        top = self.view.host_path(RUNS_DIR)
        if not os.path.isdir(top):
            return []
        out = []
        for name in sorted(os.listdir(top), key=int):
            d = os.path.join(top, name)
            with open(os.path.join(d, "cwd")) as f:
                cwd = f.read().strip()
            with open(os.path.join(d, "stdin"), "rb") as f:
                stdin = f.read()
            with open(os.path.join(d, "fds")) as f:
                fds = {int(k): v for k, v in json.load(f).items()}
            config = None
            if os.path.exists(os.path.join(d, "config")):
                with open(os.path.join(d, "config"), "rb") as f:
                    config = f.read()
            out.append({"cwd": cwd, "stdin": stdin, "fds": fds, "config": config})
        return out
