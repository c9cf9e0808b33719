"""What is real around a program: routing-netlink wireless events through the
kernel, the filesystem view, and cleanup of namespaces and programs."""
import os
import signal
import struct
import subprocess

import pytest

from testbed.core import Testbed, paths, rtnl
from testbed.core.fixtures import *  # noqa: F401,F403
from testbed.core.waits import wait_until

CLIENT = paths.build_path("testbed", "tb_client")


def attrs(data, off):
    """(type, payload) of the routing attributes from `off` on."""
    out = []
    while off + 4 <= len(data):
        ln, ty = struct.unpack_from("=HH", data, off)
        if ln < 4:
            break
        out.append((ty, data[off + 4:off + ln]))
        off += (ln + 3) & ~3
    return out


def test_wireless_event_reaches_a_socket_bound_to_the_link_group(tb):
    tb.netns.add_ifb("ath0")
    index = tb.netns.ifindex("ath0")
    mac = bytes.fromhex("02aabbccdd01")
    listener = tb.start(CLIENT, "rtnl", 1, 3000)
    listener.wait_output("ready")
    tb.wireless_event("ath0", rtnl.iw_registered(mac), rtnl.iw_custom("hello"))
    listener.wait()
    lines = dict(l.split("=", 1) for l in listener.stdout.split() if l.startswith("data="))
    data = bytes.fromhex(lines["data"])
    length, type_, flags = struct.unpack_from("=IHH", data)
    assert (length, type_, flags) == (len(data), rtnl.RTM_NEWLINK, 0)
    assert struct.unpack_from("=i", data, 20)[0] == index
    wireless = [p for t, p in attrs(data, 32) if t == rtnl.IFLA_WIRELESS]
    assert len(wireless) == 1
    ev = wireless[0]
    ev_len, cmd = struct.unpack_from("=HH", ev)
    assert (ev_len, cmd) == (20, rtnl.IWEVREGISTERED)
    assert ev[6:12] == mac
    ev2 = ev[ev_len:]
    assert struct.unpack_from("=HHH", ev2) == (13, rtnl.IWEVCUSTOM, 5)
    assert ev2[8:13] == b"hello"
    # Sender shows as the kernel's sending socket: the message went through
    # the real kernel, not the simulator.
    assert "groups=1" in listener.stdout
    assert tb.sim.requests(kind="send") == []


def host_state(paths):
    """What the host holds at each path: None where nothing is, else the
    entry's kind, mode, size, modification time and, for a file, content."""
    out = {}
    for path in paths:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            out[path] = None
            continue
        content = None
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                content = f.read()
        out[path] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return out


def test_view_provides_fixed_paths_and_keeps_real_sysfs(tb):
    # Whatever the host has at the paths the view provides stays as it was.
    touched = ("/etc/pellwick.conf", "/etc/scratch", "/data/vendor/wifi", "/data/vendor/wifi/out.bin")
    before = host_state(touched)
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("ath0")
    tb.view.file("/etc/pellwick.conf", "ifname=ath0\n")
    tb.view.dir("/data/vendor/wifi")
    tb.view.wlan("ath0", parent="wifi0")
    tb.view.wlan("wifi0", phy="phy0")
    script = (
        "cat /etc/pellwick.conf; test -f /etc/passwd && echo passwd-real; "
        "test -d /sys/class/net/br-lan/bridge && echo bridge-real; "
        "cat /sys/class/net/ath0/parent; cat /sys/class/net/ath0/ifindex; "
        "test -d /sys/class/net/wifi0/phy80211/ && echo phy-dir; "
        "test -e /sys/class/net/eth9/phy80211 || echo no-phy; "
        "echo trace > /data/vendor/wifi/out.bin; echo cmds > /tmp/list.txt; "
        "touch /etc/scratch && echo etc-scratch; "
        "echo x > /sys/class/net/br-lan/ifalias 2>/dev/null || echo sys-ro")
    p = tb.run("/bin/sh", "-c", script)
    assert p.stdout.split() == [
        "ifname=ath0", "passwd-real", "bridge-real", "wifi0", str(tb.netns.ifindex("ath0")),
        "phy-dir", "no-phy", "etc-scratch", "sys-ro"], p.report()
    assert tb.view.read("/data/vendor/wifi/out.bin") == b"trace\n"
    assert tb.view.read("/tmp/list.txt") == b"cmds\n"
    # Nothing reached the host's own tree.
    assert host_state(touched) == before


def test_program_status_output_and_stop_by_signal(tb):
    p = tb.run("/bin/sh", "-c", "echo out; echo err >&2; exit 3")
    assert (p.returncode, p.stdout, p.stderr) == (3, "out\n", "err\n")
    # The signal goes to the program, not to bubblewrap.
    sleeper = tb.start("/bin/sh", "-c",
                       "trap 'echo got-term; exit 0' TERM; echo armed; while :; do sleep 0.05; done")
    assert open("/proc/%d/comm" % sleeper.pid).read().strip() == "sh"
    sleeper.wait_output("armed")
    assert sleeper.stop(signal.SIGTERM) == 0
    assert "got-term" in sleeper.stdout


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None  # gone meanwhile


def test_everything_is_removed_after_a_failing_test(tmp_path):
    names = {}
    with pytest.raises(RuntimeError):
        with Testbed(tmp_path) as bed:
            bed.netns.add_bridge("br0")
            prog = bed.start("/bin/sleep", "60")
            # A detached daemon: its starter has ended, the daemon lives on.
            bed.run("/bin/sh", "-c", "setsid /bin/sleep 61 >/dev/null 2>&1 &")
            # The shell returns before its child has become sleep: wait for that.
            detached = wait_until(lambda: [p for p in bed.netns.pids() if p != prog.pid
                                           and comm(p) == "sleep"], 10, "the detached sleep")
            assert len(detached) == 1
            names.update(ns=bed.netns.name, pid=prog.pid, sock=bed.sim.path, detached=detached[0])
            raise RuntimeError("test body failed")
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert names["ns"] not in listed
    for pid in (names["pid"], names["detached"]):
        assert not os.path.exists("/proc/%d" % pid) or \
            open("/proc/%d/stat" % pid).read().split()[2] == "Z"
    assert not os.path.exists(names["sock"])
