"""The bundle a test works with: namespace, view, simulator, programs, shells."""
import os
import re
import signal
import sys

from . import paths, rtnl
from .netns import NetNS
from .runner import Program
from .shell import Shell
from .sim import Simulator
from .view import FsView


class Testbed:
    """Everything one test needs; close() removes it all, also after a failure.

    netns=False runs programs in the host's network namespace (for programs
    that need no network), still inside their own filesystem view."""

    __test__ = False  # not a test class, whatever pytest thinks of the name

    def __init__(self, workdir, netns=True):
        self.workdir = str(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.programs = []
        self.shells = []
        self.netns = None
        self.sim = Simulator(self.workdir)
        try:
            self.view = FsView(self.workdir)
            self.netns = NetNS() if netns else None
        except Exception:
            self.sim.close()
            raise

    def program(self, *argv, env=None, name=None, preload=True, pass_fds=()):
        """A program (not yet started) under the preload, in view and namespace."""
        p = Program(argv, self.workdir, self.view, self.sim, self.netns, env=env, name=name,
                    preload=preload, pass_fds=pass_fds)
        self.programs.append(p)
        return p

    def start(self, *argv, env=None, name=None):
        return self.program(*argv, env=env, name=name).start()

    def run(self, *argv, env=None, timeout=10.0, name=None):
        """Runs a program to its end; returns the Program (returncode, stdout, stderr)."""
        p = self.program(*argv, env=env, name=name)
        p.run(timeout)
        return p

    def shell(self, port=10000, timeout=5.0):
        s = Shell(self.netns, port, timeout)
        self.shells.append(s)
        return s

    def wireless_event(self, ifname, *events):
        """Sends an RTM_NEWLINK with these wireless events for a real interface."""
        rtnl.send_wireless_event(self.netns, self.netns.ifindex(ifname), *events)

    def report(self):
        parts = [p.report() for p in self.programs if p.proc is not None]
        parts.append("== request log\n" + self.sim.dump())
        if self.sim.errors:
            parts.append("== simulator handler errors\n" + "\n".join(self.sim.errors))
        return "\n".join(parts)

    def save_record(self, dest):
        """Copies program output and the full request log into `dest`."""
        os.makedirs(dest, exist_ok=True)
        for i, p in enumerate(self.programs):
            if p.proc is None:
                continue
            for what in ("stdout", "stderr"):
                with open(os.path.join(dest, "%d-%s.%s" % (i, p.name, what)), "w") as f:
                    f.write(getattr(p, what))
        self.sim.write_log(os.path.join(dest, "requests.log"))
        return dest

    def close(self):
        for s in self.shells:
            try:
                s.close()
            except OSError:
                pass
        for p in self.programs:
            try:
                p.stop(signal.SIGTERM, timeout=3.0)
            except Exception:
                p.send_signal(signal.SIGKILL)
        self.sim.close()
        if self.netns is not None:
            self.netns.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def record_dir(nodeid):
    """Where a failing test's record is kept: <build>/testbed-records/<test>."""
    return os.path.join(paths.BUILD_DIR, "testbed-records", re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid))


def show_failure(config, text):
    """Writes to the terminal past pytest's capture, so CTest shows it."""
    capman = config.pluginmanager.getplugin("capturemanager") if config else None
    if capman is not None:
        with capman.global_and_fixture_disabled():
            sys.stderr.write(text + "\n")
    else:
        sys.stderr.write(text + "\n")
