"""A stand-in for a tool a program starts, which records the descriptors it
was started with.

``FdRecorder(view, path, status=0)`` installs it at ``path`` in the filesystem
view. Each run writes ``/tmp/fdrecord.runs/<pid>.json``: its arguments and its
open descriptors (number -> what ``/proc/self/fd`` names), then exits with
``status``. Runs that go on at once each write their own file. ``runs()`` reads
them back; ``leaked(run, keep)`` names the descriptors beyond ``keep``.

``pipe_holder()`` gives the test a descriptor for a program to inherit
(``tb.program(..., pass_fds=...)``), the way a library's socket without
close-on-exec would sit in it.
"""
import json
import os

RUNS_DIR = "/tmp/fdrecord.runs"

# What a stand-in runs first, before it opens anything of its own: fds maps
# each descriptor it was started with to what it names. The listing's own
# descriptor is closed before its entry is read, so it drops out; the
# interpreter keeps nothing else open.
LIST_FDS = """fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except FileNotFoundError:
        pass
"""

_SCRIPT = """#!/usr/bin/python3 -I
import json, os, sys
""" + LIST_FDS + """os.makedirs(%(runs)r, exist_ok=True)
tmp = "%(runs)s/.%%d" %% os.getpid()
with open(tmp, "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "fds": fds}, f)
os.rename(tmp, "%(runs)s/%%d.json" %% os.getpid())
sys.exit(%(status)d)
"""


class FdRecorder:
    def __init__(self, view, path, status=0):
        self.view = view
        view.file(path, _SCRIPT % {"runs": RUNS_DIR, "status": status}, 0o755)

    def runs(self):
        """[{"argv": [...], "cwd": str, "fds": {int: str}}] of every finished run."""
        top = self.view.host_path(RUNS_DIR)
        if not os.path.isdir(top):
            return []
        out = []
        for name in sorted(os.listdir(top)):
            if not name.endswith(".json"):
                continue
            with open(os.path.join(top, name)) as f:
                run = json.load(f)
            run["fds"] = {int(k): v for k, v in run["fds"].items()}
            out.append(run)
        return out


def leaked(run, keep=(0, 1, 2)):
    """The descriptors of a run beyond `keep`, with what they name."""
    return {fd: what for fd, what in run["fds"].items() if fd not in keep}


def pipe_holder():
    """(fd to pass, closer): the read end of a fresh pipe; a child that holds
    it shows up as "pipe:[...]" among its descriptors."""
    r, w = os.pipe()

    def close():
        for fd in (r, w):
            try:
                os.close(fd)
            except OSError:
                pass
    return r, close


O_CLOEXEC = 0o2000000  # as /proc/PID/fdinfo prints the flags (octal)


def inheritable(pid, keep=(0, 1, 2)):
    """{fd: what it names} of the descriptors of a running process beyond
    `keep` that a program it starts would inherit (no close-on-exec)."""
    out = {}
    top = "/proc/%d/fd" % pid
    for n in os.listdir(top):
        fd = int(n)
        if fd in keep:
            continue
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            what = os.readlink("%s/%d" % (top, fd))
        except (FileNotFoundError, StopIteration):
            continue  # closed meanwhile
        if not flags & O_CLOEXEC:
            out[fd] = what
    return out
