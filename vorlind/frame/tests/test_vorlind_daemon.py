"""The vorlind binary itself: command line, detaching, the loopback shell,
stop signals and the two system-log notices."""
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from testbed.core import paths
from testbed.core.clock import ProcessClock
from testbed.core.fixtures import *  # noqa: F401,F403  (fixtures tb, tb_host)
from testbed.core.shell import Shell
from testbed.core.waits import wait_until

VORLIND = paths.build_path("vorlind", "vorlind")
USAGE = [
    "Usage: vorlind [-d] [-C conf-file]",
    "       -d: Do NOT fork into the background: run in debug mode.",
    "       -C: Specify configuration file.",
]


class SyslogSink:
    """A datagram socket standing in for the system log at /dev/log."""

    def __init__(self, view):
        self.dir = tempfile.mkdtemp(prefix="vlog")
        self.path = os.path.join(self.dir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        if view is not None:
            view.bind(self.path, "/dev/log")
        self.lines = []

    def read(self, until=None, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if until is not None and any(until in l for l in self.lines):
                break
            try:
                self.lines.append(self.sock.recv(4096).decode(errors="replace"))
            except socket.timeout:
                if until is None:
                    break
        return self.lines

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)


@pytest.fixture
def syslog(tb):
    sink = SyslogSink(tb.view)
    yield sink
    sink.close()


def start_foreground(tb, *args):
    prog = tb.start(VORLIND, "-d", *args)
    sh = tb.shell(10000)
    return prog, sh


@pytest.mark.parametrize("args,invalid", [
    (["-x"], "-x"),
    (["-dC"], "-dC"),
    (["--d"], "--d"),
    (["-d", "extra"], "extra"),
    (["-C"], None),
    (["-d", "-C"], None),
])
def test_rejected_command_lines_print_usage_and_exit_1(tb, syslog, args, invalid):
    prog = tb.program(VORLIND, *args)
    assert prog.run(timeout=10) == 1
    err = prog.stderr
    for line in USAGE:
        assert line + "\n" in err
    if invalid is None:
        assert "INVALID ARG" not in err
    else:
        assert "INVALID ARG: %s\n" % invalid in err
        assert err.index("INVALID ARG") < err.index(USAGE[0])


@pytest.mark.parametrize("conf,reason", [
    ("/tmp/absent.conf", "No such file or directory"),
    ("/tmp", "not a regular file"),
    ("/tmp/fifo", "not a regular file"),   # never opened: that would block
    ("/tmp/vorlind.conf", None),
])
def test_a_profile_it_cannot_use_is_named_and_start_up_goes_on(tb, syslog, conf, reason):
    tb.view.file("/tmp/vorlind.conf", "[INTERFACE]\nSwitchCpuPort = 5\n")
    os.mkfifo(tb.view.host_path("/tmp/fifo"))
    prog, sh = start_foreground(tb, "-C", conf)
    assert sh.cmd("md p") == "QueueThreshold=512, QueueDispatchOnce=12\n"
    if reason is None:
        assert "configuration file" not in prog.stderr, prog.report()
    else:
        assert ("vorlind: configuration file %s: %s; every setting takes its default\n" % (conf, reason)
                in prog.stderr), prog.report()
    sh.close()
    assert prog.stop(signal.SIGTERM) == 0


def test_foreground_daemon_answers_md_p_on_loopback_and_nowhere_else(tb, syslog):
    # An address besides loopback, so a wildcard bind would show.
    tb.netns.add_veth("vl0", "vl1")
    tb.netns.ip("addr", "add", "192.0.2.1/24", "dev", "vl0")
    prog, sh = start_foreground(tb)
    assert sh.cmd("md p") == "QueueThreshold=512, QueueDispatchOnce=12\n"
    listening = tb.netns.run(["ss", "-H", "-l", "-n", "-t", "-u", "-w"]).stdout.split("\n")
    sockets = sorted(l.split()[4] for l in listening if l.strip())
    assert sockets == ["127.0.0.1:10000"]
    refused = tb.netns.socket(socket.AF_INET, socket.SOCK_STREAM)
    with pytest.raises(OSError):
        refused.settimeout(2)
        refused.connect(("192.0.2.1", 10000))
    refused.close()
    sh.close()
    assert prog.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP])
def test_each_stop_signal_ends_the_loop_with_status_0(tb, syslog, sig):
    prog, sh = start_foreground(tb)
    assert "QueueThreshold" in sh.cmd("md p")
    syslog.read(until="Entering evloopRun")
    prog.send_signal(sig)
    assert prog.wait(timeout=10) == 0
    lines = syslog.read(until="Leaving vorlind executive program")
    # Tools the daemon runs may log too; only its own identity counts.
    notices = [re.sub(r"^<(\d+)>.*? tamsyn: ", r"\1 ", l) for l in lines if " tamsyn: " in l]
    # LOG_DAEMON | LOG_NOTICE = 29; exactly these two messages, in order.
    assert notices == ["29 Entering evloopRun", "29 Leaving vorlind executive program"]


def unsent_to(tb, port):
    """Bytes the daemon's shell has queued for the client on `port` that the
    client has not taken yet (the Send-Q of the daemon's side)."""
    out = tb.netns.run(["ss", "-H", "-n", "-t", "state", "established",
                        "( sport = :10000 and dport = :%d )" % port]).stdout.split()
    return int(out[1]) if out else 0


def session_socket(tb, port):
    """What /proc/PID/fd shows for the daemon's end of the session with the
    client on `port` ("socket:[inode]")."""
    out = tb.netns.run(["ss", "-H", "-n", "-t", "-e", "state", "established",
                        "( sport = :10000 and dport = :%d )" % port]).stdout
    inode = re.search(r"\bino:(\d+)", out)
    assert inode, "no session of port %d in: %r" % (port, out)
    return "socket:[%s]" % inode.group(1)


def holds(pid, target):
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == target:
                return True
        except FileNotFoundError:
            pass  # closed while we looked
    return False


def test_client_dropping_mid_output_leaves_the_shell_serving(tb, syslog):
    prog, sh = start_foreground(tb)
    greedy = tb.netns.socket(socket.AF_INET, socket.SOCK_STREAM)
    greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    greedy.connect(("127.0.0.1", 10000))
    greedy.sendall(b"help\n" * 400 + b"dbgService l\n" * 2000)
    port = greedy.getsockname()[1]
    wait_until(lambda: unsent_to(tb, port) > 0, 10, "the shell's output to back up")
    # That very socket, not a count of descriptors: the daemon's Open vSwitch
    # probes hold a pipe now and then, so a count taken at one moment need
    # never come back.
    dropped = session_socket(tb, port)
    assert holds(prog.pid, dropped)
    # Reset instead of a clean close: the daemon's next write fails at once.
    greedy.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    greedy.close()
    wait_until(lambda: not prog.running() or not holds(prog.pid, dropped), 20,
               "the daemon to close the dropped session")
    assert prog.running()
    assert sh.cmd("md p") == "QueueThreshold=512, QueueDispatchOnce=12\n"
    with Shell(tb.netns, 10000) as late:
        assert late.cmd("dbgService l") == "Module 0: main\n\n"
    assert prog.stop(signal.SIGTERM) == 0


def test_shell_sessions_over_real_clients(tb, syslog):
    prog, sh = start_foreground(tb)
    top = sh.cmd("h")
    menus = [l for l in top.splitlines() if " -- " in l][3:]
    assert menus[0] == "md -- core module menu"
    assert "dbgService -- debug service menu" in menus
    assert sh.cmd("md s -l 0") == ("Invalid queue threshold value\n"
                                  "QueueThreshold = 0 QueueDispatchOnce = 12\n")
    with Shell(tb.netns, 10000) as other:
        # Settings are the daemon's, not the session's.
        assert other.cmd("md p") == "QueueThreshold=0, QueueDispatchOnce=12\n"
        assert other.cmd("dbgService c -m 1 -e 0 -p high") == "Create event failed!\n"
        other.sock.sendall(b"q\n")
        # The session ends without a word: the end of the stream comes first.
        other.sock.settimeout(5)
        assert other.sock.recv(4096) == b""
    # nc as a person would use it: one command, then end of input.
    out = tb.netns.run(["sh", "-c", "printf 'md p\\n' | nc -N 127.0.0.1 10000"], check=False)
    assert out.stdout == "QueueThreshold=0, QueueDispatchOnce=12\n"
    assert prog.stop(signal.SIGTERM) == 0


SESSION_IDLE_MAX_S = 10 * 60


def session(tb):
    """A shell session known to be served: it has had one answer."""
    sock = tb.netns.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", 10000))
    assert ask(sock, "md p").startswith("QueueThreshold=")
    return sock


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    return read_line(sock)


def read_line(sock):
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace")


@pytest.mark.parametrize("woken_by", ["newcomer", "timer"])
def test_idle_sessions_are_dropped_so_a_newcomer_gets_in(tb, syslog, woken_by):
    """16 sessions that send nothing more hold every slot; once they have
    been idle for 10 minutes (the daemon's clock is moved on) they are
    closed, whether a newcomer or the daemon's own timer finds them first,
    while a session that spoke since stays."""
    clock = ProcessClock(tb.view)
    prog = tb.start(VORLIND, "-d", env=clock.env)
    tb.shell(10000).close()   # waits until the shell listens
    sessions = [session(tb) for _ in range(16)]
    settings = ask(sessions[0], "md p")
    refused = tb.netns.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.settimeout(5)
    refused.connect(("127.0.0.1", 10000))
    assert read_line(refused) == "Too many sessions\n"
    assert refused.recv(100) == b""
    refused.close()

    clock.advance(SESSION_IDLE_MAX_S / 2)
    talker = sessions[1]
    assert ask(talker, "md p") == settings
    clock.advance(SESSION_IDLE_MAX_S / 2 + 1)
    late = []
    if woken_by == "newcomer":
        late.append(session(tb))
        assert ask(late[0], "md p") == settings
    else:
        # The talker's line wakes the loop; the idle timer is due in that pass.
        assert ask(talker, "md p") == settings
    for i, s in enumerate(sessions):
        if s is not talker:
            # Closed with a parting line, then the end of the stream.
            assert read_line(s) == "Session idle for too long, closed\n", i
            assert s.recv(100) == b"", i
    assert ask(talker, "md p") == settings
    # The freed slots take newcomers again.
    more = [session(tb) for _ in range(14 if woken_by == "newcomer" else 15)]
    for s in sessions + late + more:
        s.close()
    assert prog.stop(signal.SIGTERM) == 0


def _listener_pid(tb):
    out = tb.netns.run(["ss", "-H", "-l", "-n", "-t", "-p", "sport = :10000"], check=False).stdout
    m = re.search(r"pid=(\d+)", out)
    return int(m.group(1)) if m else None


# The machine's network namespace handles under /run/netns are mount points
# that other tests add and remove at any moment; bubblewrap fails when one
# goes while it binds the whole tree, so that view is built in a mount
# namespace of its own without them.
WITHOUT_NETNS_MOUNTS = ["unshare", "--mount", "--propagation", "private",
                        "sh", "-c", 'umount -l /run/netns 2>/dev/null; exec "$@"', "sh"]


def test_without_d_it_detaches_and_keeps_serving(tb):
    # A detaching daemon needs a working /dev/null, which the view's rebuilt
    # /dev lacks once /dev/log is provided: run it under a fresh minimal /dev
    # holding the stand-in system log instead. /run is a private tmpfs, so
    # that the daemon's status socket folder is not made on this host.
    sink = SyslogSink(None)
    env = ["--setenv", "LD_PRELOAD", paths.preload_path(), "--setenv", "TB_SIM_SOCKET", tb.sim.path]
    if paths.SANITIZE:
        env += ["--setenv", "ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"]
    pid = None
    try:
        run = tb.netns.run(WITHOUT_NETNS_MOUNTS +
                           ["bwrap", "--dev-bind", "/", "/", "--dev", "/dev", "--bind", sink.path,
                            "/dev/log", "--proc", "/proc", "--tmpfs", "/run"] + env +
                           ["--", VORLIND], check=False, timeout=15)
        assert run.returncode == 0   # the parent returns once the child is detached
        with Shell(tb.netns, 10000) as sh:
            pid = _listener_pid(tb)
            assert pid is not None
            assert sh.cmd("md p") == "QueueThreshold=512, QueueDispatchOnce=12\n"
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert int(fields[2]) == int(fields[3]) == pid  # leads a session of its own
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        for fd in (0, 1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"
        assert any("tamsyn: Entering evloopRun" in l for l in sink.read(until="Entering evloopRun"))
    finally:
        if pid:
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not os.path.exists("/proc/%d" % pid), 5, "the detached daemon to end")
        sink.close()


EXPORTED = ["main", "dbgInitOptions", "profileOpts", "profileS", "nlrdS", "dbgServiceS", "vorlindS",
            "dbgServiceMappingTable", "dbgServiceMenuItem", "wlanManagerMenuItem",
            "mcctl_status_debug", "mdEventDispatchTimerHandler", "mcManagerListenInitCB",
            "wlanManagerListenInitCB"]


def runtime_name(name):
    """Names of the C and C++ runtime and the linker: reserved (leading
    underscore and a capital, or two underscores) or in namespace std. The
    linker exports a template instance of std that a shared runtime library
    defines too, so that the library binds to the program's copy."""
    return (name.startswith(("__", "_ZNSt", "_ZNKSt", "_ZSt"))
            or (len(name) > 1 and name[0] == "_" and name[1].isupper() and name[1] != "Z"))


def test_only_the_records_and_callbacks_are_exported_with_c_names():
    out = subprocess.run(["nm", "-D", "--defined-only", VORLIND], capture_output=True, text=True,
                         check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
    # Unmangled names in the dynamic table: a C++ name would not match.
    assert sorted(set(EXPORTED) - defined) == []
    # Nothing else of the program's own.
    assert sorted(n for n in defined - set(EXPORTED) if not runtime_name(n)) == []
