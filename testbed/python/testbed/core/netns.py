"""Network namespaces for tests: real bridges and ports, always removed."""
import ctypes
import os
import re
import signal
import socket
import subprocess
import threading

from .waits import wait_until

CLONE_NEWNET = 0x40000000
_counter = [0]
_libc = ctypes.CDLL(None, use_errno=True)
_NAME = re.compile(r"^tb(\d+)x\d+$")


def _run(argv, check=True, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(argv), p.returncode, p.stdout, p.stderr))
    return p


def _exited(pid):
    """True once `pid` is gone or a zombie waiting for its parent to reap it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def remove_stale():
    """Deletes namespaces left behind by test processes that no longer run."""
    out = _run(["ip", "netns", "list"], check=False).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        m = _NAME.match(name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            for pid in _run(["ip", "netns", "pids", name], check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _run(["ip", "netns", "del", name], check=False)


class NetNS:
    """A fresh network namespace with a unique name and loopback up."""

    def __init__(self):
        remove_stale()
        _counter[0] += 1
        self.name = "tb%dx%d" % (os.getpid(), _counter[0])
        _run(["ip", "netns", "add", self.name])
        self.closed = False
        self.ip("link", "set", "lo", "up")

    # -- commands
    def ip(self, *args, check=True):
        """Runs `ip -n <ns> args...`; returns its standard output."""
        return _run(["ip", "-n", self.name] + [str(a) for a in args], check=check).stdout

    def run(self, argv, check=True, **kw):
        """Runs a command inside the namespace; returns the CompletedProcess."""
        return _run(["ip", "netns", "exec", self.name] + [str(a) for a in argv], check=check, **kw)

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    # -- links
    def add_bridge(self, name, up=True, **opts):
        """A kernel bridge; opts are `ip link ... type bridge` options
        (e.g. mcast_snooping=1)."""
        extra = []
        for k, v in opts.items():
            extra += [k, str(v)]
        self.ip("link", "add", name, "type", "bridge", *extra)
        if up:
            self.up(name)
        return name

    def add_ifb(self, name, master=None, up=True):
        """An ifb device: a port that comes up RUNNING without a peer."""
        self.ip("link", "add", name, "type", "ifb")
        return self._port(name, master, up)

    def add_veth(self, name, peer, master=None, up=True):
        """A veth pair inside the namespace; `name` joins `master` if given."""
        self.ip("link", "add", name, "type", "veth", "peer", "name", peer)
        if up:
            self.up(peer)
        return self._port(name, master, up)

    def _port(self, name, master, up):
        if master:
            self.ip("link", "set", name, "master", master)
        if up:
            self.up(name)
        return name

    def up(self, name):
        self.ip("link", "set", name, "up")

    def down(self, name):
        self.ip("link", "set", name, "down")

    def delete(self, name):
        self.ip("link", "del", name)

    def ifindex(self, name):
        return int(self.run(["cat", "/sys/class/net/%s/ifindex" % name]).stdout.strip())

    def links(self):
        """Interface names in the namespace."""
        out = self.ip("-o", "link", "show")
        return [l.split(":")[1].strip().split("@")[0] for l in out.splitlines()]

    # -- sockets
    def socket(self, family, type_, proto=0):
        """A socket created inside the namespace, usable from any thread."""
        result = {}

        def make():
            try:
                fd = os.open("/run/netns/%s" % self.name, os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                result["sock"] = socket.socket(family, type_, proto)
            except Exception as e:  # reported in the caller's thread
                result["error"] = e

        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["sock"]

    def pids(self):
        """Processes running in the namespace."""
        out = _run(["ip", "netns", "pids", self.name], check=False).stdout
        return [int(p) for p in out.split()]

    def kill_all(self):
        """Ends every process left in the namespace (e.g. a daemon that
        detached from the program the test started)."""
        killed = self.pids()
        for pid in killed:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # SIGKILL is delivered at once but a process takes a moment to finish
        # exiting; wait until each is gone (or a zombie for its parent to
        # reap), so nothing it holds outlives the namespace.
        try:
            wait_until(lambda: all(_exited(pid) for pid in killed), timeout=5.0, interval=0.01,
                       what="the namespace's processes to exit")
        except AssertionError:
            pass  # one stuck in the kernel must not keep the namespace alive

    def close(self):
        if not self.closed:
            self.closed = True
            self.kill_all()
            _run(["ip", "netns", "del", self.name], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
