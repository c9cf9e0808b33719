"""Runs the built obeldiag in the testbed: its own network namespace (so the
UDP port 2500 is private to the test) and a filesystem view with a
CoreSight tree laid out by the test over /sys/bus/coresight/devices, a
writable /data/vendor/wifi, a private /tmp and /run (where the Unix diag
socket appears) and a recording ventuctl on PATH. Tests talk UDP, the
development transport, unless they ask for the Unix socket. obeldiag needs
no simulated driver, so it runs without the preload."""
import pathlib
import socket

import pytest

from testbed.core import paths
from testbed.peers import coresight, diag_host
from testbed.core.fixtures import tb  # noqa: F401  (fixture)
from testbed.peers.ventuctl import BIN_DIR, Ventuctl
from testbed.core.waits import wait_until

CONFIG_HEADER_SIZE = 51


class Service:
    """One obeldiag run; `wifi` and the CoreSight tree are the host-side
    folders behind the view's paths."""

    def __init__(self, tb, layout, env, wifi, config, config_link, unix, pass_fds=()):
        self.tb = tb
        base = pathlib.Path(tb.workdir) / "obeldiag"
        self.coresight = coresight.CoresightTree(base / "coresight", layout)
        tb.view.bind(self.coresight.root, coresight.DEVICES)
        self.wifi = base / "wifi"
        self.wifi.mkdir(parents=True)
        if config is not None:
            (self.wifi / "obel_trace_config.bin").write_bytes(config)
        if config_link is not None:
            (self.wifi / "obel_trace_config.bin").symlink_to(config_link)
        if wifi:
            tb.view.bind(self.wifi, "/data/vendor/wifi")
        else:
            tb.view.dir("/data/vendor", opaque=True)
        # Fails on purpose: the service's answer must not depend on the tool's status.
        self.ventuctl = Ventuctl(tb.view, status=3)
        self.run = base / "run"
        self.run.mkdir()
        tb.view.bind(self.run, "/run")
        self.unix = unix
        env = dict(env)
        env.setdefault("PATH", BIN_DIR + ":/usr/sbin:/usr/bin:/bin")
        if not unix:
            env.setdefault("DIAG_UDP_PORT", "2500")
        port = env.get("DIAG_UDP_PORT", "2500")
        self.port = int(port) if port.isdigit() else 2500
        self.prog = tb.program(paths.build_path("obeldiag", "obeldiag"), env=env, preload=False,
                               pass_fds=pass_fds)
        self.prog.start()
        self.client = None

    def wait_ready(self, timeout=20.0):
        """Waits for the configuration file's header, the last step of the
        start; False when the service ended instead."""
        config = self.wifi / "obel_trace_config.bin"
        wait_until(lambda: not self.prog.running()
                   or (config.is_file() and not config.is_symlink()
                       and config.stat().st_size == CONFIG_HEADER_SIZE),
                   timeout, lambda: "obeldiag's start-up file:\n" + self.prog.report())
        if not self.prog.running():
            return False
        self.client = self.diag_client()
        return True

    def socket_node(self):
        """The Unix diag socket's node as the test reaches it."""
        return self.run / diag_host.SOCKET_PATH.split("/")[-1]

    def diag_client(self):
        """A diag client of the service's transport, in its namespace."""
        if self.unix:
            sock = self.tb.netns.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            return diag_host.DiagClient(sock=sock, path=str(self.socket_node()))
        sock = self.tb.netns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        return diag_host.DiagClient(self.port, sock=sock)

    def exit_status(self, timeout=20.0):
        return self.prog.wait(timeout)

    def alive(self):
        return self.prog.running()

    def stdout(self):
        return pathlib.Path(self.prog.stdout_path).read_bytes()

    def stderr(self):
        return pathlib.Path(self.prog.stderr_path).read_bytes()

    def config(self):
        return (self.wifi / "obel_trace_config.bin").read_bytes()

    def tool_runs(self):
        return self.ventuctl.runs()

    def command(self, code, payload=b""):
        return self.client.command(code, payload)


@pytest.fixture
def start_service(tb):
    """start_service(layout=None, env=None, wifi=True, config=None,
    ready=True, unix=False, config_link=None, pass_fds=()), `config` being what the
    configuration file holds before the start, `config_link` the target of
    a symbolic link standing in its place instead, `unix` leaving DIAG_UDP_PORT unset so that the
    service listens on its Unix socket, `pass_fds` descriptors it inherits
    (Program): one service per test, since the
    test's view is shared. Lay out extra files with tb.view before
    starting."""
    started = []

    def start(layout=None, env=None, wifi=True, config=None, ready=True, unix=False, config_link=None,
              pass_fds=()):
        assert not started, "one obeldiag per test"
        svc = Service(tb, layout, env or {}, wifi, config, config_link, unix, pass_fds)
        started.append(svc)
        if ready:
            assert svc.wait_ready(), "obeldiag ended at start:\n" + svc.prog.report()
        return svc

    yield start
    for svc in started:
        if svc.client:
            svc.client.close()


@pytest.fixture
def service(start_service):
    """A service on a complete CoreSight tree."""
    return start_service()
