"""A stand-in for the trace tool ventuctl, put on a program's PATH.

``Ventuctl(view, status=0)`` installs it at ``/tmp/bin/ventuctl`` in the
filesystem view (``BIN_DIR`` belongs at the front of the program's PATH).
Each run is kept in its own folder ``/tmp/ventuctl.runs/<n>``: the working
directory, standard input and the trace configuration file of that directory
as the tool saw it. It exits with ``status``. ``runs()`` reads them back, in
order.
"""
import os

BIN_DIR = "/tmp/bin"
RUNS_DIR = "/tmp/ventuctl.runs"
CONFIG_NAME = "obel_trace_config.bin"

_SCRIPT = """#!/bin/sh
runs=%(runs)s
mkdir -p "$runs"
d="$runs/$(ls "$runs" | wc -l)"
mkdir "$d"
pwd > "$d/cwd"
cat > "$d/stdin"
cp %(config)s "$d/config" 2>/dev/null
exit %(status)d
"""


class Ventuctl:
    def __init__(self, view, status=0):
        self.view = view
        view.file(BIN_DIR + "/ventuctl", _SCRIPT % {"runs": RUNS_DIR, "config": CONFIG_NAME, "status": status},
                  0o755)

    def runs(self):
        """[{"cwd": str, "stdin": bytes, "config": bytes or None}] of every run so far."""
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
            config = None
            if os.path.exists(os.path.join(d, "config")):
                with open(os.path.join(d, "config"), "rb") as f:
                    config = f.read()
            out.append({"cwd": cwd, "stdin": stdin, "config": config})
        return out
