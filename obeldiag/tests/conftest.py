"""Runs the built obeldiag in a private filesystem view and network
namespace (bubblewrap): a CoreSight tree laid out by the test over
/sys/bus/coresight/devices, a writable /data/vendor/wifi, a private /tmp
and a recording ventuctl on PATH. The test's diag client joins the
service's network namespace, so the default port 2500 is private to it."""
import os
import pathlib
import signal
import subprocess
import time

import pytest

from testbed import coresight, diag_host

BUILD = pathlib.Path(os.environ.get("TB_BUILD_DIR", "/work/build"))
OBELDIAG = BUILD / "obeldiag" / "obeldiag"

CONFIG = "obel_trace_config.bin"
TOOL_SCRIPT = "ventuctl_cmds.txt"

# Records each run in its own folder: working directory, standard input and
# the configuration file as the tool saw it. Fails on purpose: the service's
# answer must not depend on the tool's status.
VENTUCTL = """#!/bin/sh
runs=/tmp/ventuctl.runs
mkdir -p "$runs"
d="$runs/$(ls "$runs" | wc -l)"
mkdir "$d"
pwd > "$d/cwd"
cat > "$d/stdin"
cp obel_trace_config.bin "$d/config" 2>/dev/null
exit 3
"""


class Service:
    """One obeldiag run in its view; paths are the host-side folders."""

    def __init__(self, root, layout, env, wifi=True, prepare=None):
        self.root = root
        port = env.get("DIAG_UDP_PORT", "2500")
        self.port = int(port) if port.isdigit() else 2500
        self.coresight = coresight.CoresightTree(root / "coresight", layout)
        self.wifi = root / "wifi"
        self.tmp = root / "tmp"
        self.wifi.mkdir()
        (self.tmp / "bin").mkdir(parents=True)
        tool = self.tmp / "bin" / "ventuctl"
        tool.write_text(VENTUCTL)
        tool.chmod(0o755)
        if prepare:
            prepare(self)
        self.stdout_path = root / "stdout"
        self.stderr_path = root / "stderr"
        argv = ["bwrap", "--die-with-parent", "--unshare-net", "--unshare-ipc",
                "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
        for link in ("bin", "lib", "lib64", "sbin"):
            if os.path.islink("/" + link):
                argv += ["--symlink", os.readlink("/" + link), "/" + link]
        argv += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/sys",
                 "--bind", str(self.coresight.root), coresight.DEVICES,
                 "--tmpfs", "/data", "--bind", str(self.tmp), "/tmp"]
        if wifi:
            argv += ["--bind", str(self.wifi), "/data/vendor/wifi"]
        argv += ["--ro-bind", str(BUILD), str(BUILD), "--chdir", "/",
                 "--clearenv", "--setenv", "PATH", "/tmp/bin:/usr/sbin:/usr/bin:/bin"]
        for key, value in env.items():
            argv += ["--setenv", key, value]
        argv += ["--", str(OBELDIAG)]
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        self.pid = None
        self.client = None

    def _child_pid(self):
        path = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        try:
            kids = open(path).read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def wait_ready(self, timeout=20.0):
        """Waits for the start-up files; returns False when the service ended."""
        script = self.tmp / TOOL_SCRIPT
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if self.pid is None:
                self.pid = self._child_pid()
            if self.pid and script.is_file() and not script.is_symlink() and script.stat().st_size == 45:
                self.client = diag_host.DiagClient(self.port, netns="/proc/%d/ns/net" % self.pid)
                return True
            time.sleep(0.02)
        raise TimeoutError("obeldiag did not start")

    def exit_status(self, timeout=20.0):
        """Waits for the service to end by itself; bwrap passes its status on."""
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.client:
            self.client.close()
        if self.proc.poll() is None:
            pid = self.pid or self._child_pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def config(self):
        return (self.wifi / CONFIG).read_bytes()

    def tool_runs(self):
        runs = self.tmp / "ventuctl.runs"
        if not runs.is_dir():
            return []
        out = []
        for d in sorted(runs.iterdir(), key=lambda p: int(p.name)):
            config = d / "config"
            out.append({"cwd": (d / "cwd").read_text().strip(),
                        "stdin": (d / "stdin").read_bytes(),
                        "config": config.read_bytes() if config.exists() else None})
        return out

    def command(self, code, payload=b""):
        return self.client.command(code, payload)


@pytest.fixture
def start_service(tmp_path):
    """start_service(layout=None, env=None, wifi=True, prepare=None, ready=True)"""
    started = []

    def start(layout=None, env=None, wifi=True, prepare=None, ready=True):
        env = dict(env or {})
        root = tmp_path / ("run%d" % len(started))
        root.mkdir()
        svc = Service(root, layout, env, wifi=wifi, prepare=prepare)
        started.append(svc)
        if ready:
            assert svc.wait_ready(), "obeldiag ended at start: %r %r" % (svc.stdout(), svc.stderr())
        return svc

    yield start
    for svc in started:
        svc.stop()


@pytest.fixture
def service(start_service):
    """A service on a complete CoreSight tree."""
    return start_service()
