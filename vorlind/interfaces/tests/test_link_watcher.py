"""The bridge link watcher of a running vorlind against real kernel bridges
and ports in a namespace, with the Open vSwitch tool present (a real
ovs-vsctl against a private ovsdb-server, or a recording stand-in) or absent.
Snooping starts show up as enable requests at the testbed's snooper."""
import os
import signal
import struct
import time

import pytest

from testbed import paths, rtnl
from testbed.fixtures import *  # noqa: F401,F403 (fixture tb)
from testbed.snooper import MSG_SNOOPER_ENABLE, Snooper
from testbed.waits import wait_until

VORLIND = paths.build_path("vorlind", "vorlind")
LEVELS = "netd=2,mcManager=2,nlrd=1"
FN = "netdBridgeLinkNLCB"

# Stand-in for ovs-vsctl: records each argument after the program name on its
# own line (interface names hold no newline) and answers "exists" for names
# starting with ovsbr.
RECORDER = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done >> /tmp/ovs-calls
printf '%s\\n' '--' >> /tmp/ovs-calls
case "$2" in ovsbr*) exit 0 ;; esac
exit 2
"""
TOOL_DIR = "/opt/ovs-tool"
NO_TOOL_PATH = "/nonexistent"


def conf(nonsnoop="br-guest"):
    return "[INTERFACE]\nNonSnoopBridge = %s\n" % nonsnoop


def enabled(snooper):
    return {m.bridge for m in snooper.requests(MSG_SNOOPER_ENABLE) if m.u32() == 1}


def wait_enabled(snooper, bridge, start=0, timeout=15.0):
    return snooper.wait(lambda m: m.type == MSG_SNOOPER_ENABLE and m.bridge == bridge
                        and m.u32() == 1, timeout=timeout, start=start)


def start(tb, path, env=None):
    tb.view.file("/etc/vorlind.conf", conf())
    e = {"VORLIND_DBG_LEVELS": LEVELS, "PATH": path}
    e.update(env or {})
    prog = tb.start(VORLIND, "-d", "-C", "/etc/vorlind.conf", env=e)
    prog.wait_output("%s: netlink message[3] ignored" % FN, stream="stderr", timeout=20)
    return prog


def ovs_calls(tb):
    try:
        text = tb.view.read("/tmp/ovs-calls", "r")
    except FileNotFoundError:
        return []
    calls, cur = [], []
    for line in text.splitlines():
        if line == "--":
            calls.append(cur)
            cur = []
        else:
            cur.append(line)
    return calls


@pytest.fixture
def recorded(tb):
    """vorlind with the recording stand-in first on its search path."""
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("eth1", master="br-lan")
    tb.netns.add_bridge("br-guest")
    tb.netns.add_ifb("ovsbr9")
    tb.view.file(TOOL_DIR + "/ovs-vsctl", RECORDER, mode=0o755)
    prog = start(tb, TOOL_DIR + ":/usr/bin:/bin")
    return prog, snooper


def test_dump_at_start_snoops_bridges_only(tb, recorded):
    prog, snooper = recorded
    assert enabled(snooper) == {"br-lan", "ovsbr9"}
    err = prog.stderr
    assert "%s:br-guest is non snooping bridge" % FN in err
    assert "%s:eth1 is not a bridge, discard it" % FN in err
    assert "%s:lo is not a bridge, discard it" % FN in err
    # The tool is asked only about links that are no kernel bridge.
    calls = ovs_calls(tb)
    assert all(len(c) == 2 and c[0] == "br-exists" for c in calls), calls
    asked = {c[1] for c in calls}
    assert {"eth1", "lo", "ovsbr9"} <= asked
    assert not asked & {"br-lan", "br-guest"}


def test_bridges_created_and_deleted_while_running(tb, recorded):
    prog, snooper = recorded
    mark = snooper.mark()
    tb.netns.add_bridge("br-new")
    wait_enabled(snooper, "br-new", start=mark)
    tb.netns.add_ifb("eth2", master="br-new")

    # A port going down is no bridge, and the tool is run for it each time.
    before = sum(1 for c in ovs_calls(tb) if c == ["br-exists", "eth1"])
    tb.netns.down("eth1")
    prog.wait_output("%s:eth1 is not a bridge, discard it" % FN, stream="stderr")
    wait_until(lambda: sum(1 for c in ovs_calls(tb) if c == ["br-exists", "eth1"]) > before, 15,
               "another br-exists eth1 run")

    # Deleting any link stops it, bridge or not.
    tb.netns.delete("br-new")
    prog.wait_output("mcManagerStop:Stop snooper:br-new", stream="stderr")
    tb.netns.delete("eth2")
    prog.wait_output("mcManagerStop:No snooper found for [eth2]", stream="stderr")

    # The non-snooping bridge stays alone on its later notifications too.
    skipped = "%s:br-guest is non snooping bridge" % FN
    for change in (tb.netns.down, tb.netns.up):
        seen = prog.stderr.count(skipped)
        change("br-guest")
        wait_until(lambda: prog.stderr.count(skipped) > seen, 10, "the notification of br-guest")
    snooper.settle()
    assert "br-guest" not in enabled(snooper)
    assert prog.running()


def test_name_with_shell_metacharacters_is_one_argument(tb, recorded):
    prog, snooper = recorded
    name = "m;id|x&$(y)`z`"
    tb.netns.add_ifb(name)
    prog.wait_output("%s:%s is not a bridge, discard it" % (FN, name), stream="stderr")
    assert ["br-exists", name] in ovs_calls(tb)


def test_messages_of_one_datagram_until_a_bad_length(tb, recorded):
    """Crafted notifications (sent to the link group from user space) walk in
    order; a length past the datagram's end drops the rest of it, and the
    next datagram is read as usual."""
    prog, snooper = recorded
    other = struct.pack("=IHHII", 32, 20, 0, 0, 0) + bytes(16)
    bad = struct.pack("=IHHII", 400, rtnl.RTM_NEWLINK, 0, 0, 0) + bytes(16)
    rtnl.send_link_messages(tb.netns,
                            rtnl.link_message(90),                       # no name: skipped
                            other,
                            rtnl.link_message(91, ifname="ghost1"),
                            rtnl.link_message(92, type_=rtnl.RTM_DELLINK, ifname="ghost3"),
                            bad,
                            rtnl.link_message(93, ifname="ghost2"))
    prog.wait_output("mcManagerStop:No snooper found for [ghost3]", stream="stderr")
    rtnl.send_link_messages(tb.netns, rtnl.link_message(94, ifname="ghost4"))
    prog.wait_output("%s:ghost4 is not a bridge, discard it" % FN, stream="stderr")
    err = prog.stderr
    assert "%s: netlink message[20] ignored" % FN in err
    assert err.index("%s:ghost1 is not a bridge" % FN) < err.index("No snooper found for [ghost3]")
    assert "ghost2" not in err
    assert ["br-exists", "ghost2"] not in ovs_calls(tb)


def test_read_error_recreates_the_reader(tb, recorded):
    """A notification burst while the daemon is stopped overruns its socket
    buffer; the reader is recreated and later links are still seen."""
    prog, snooper = recorded
    tb.netns.add_ifb("burst0")
    prog.send_signal(signal.SIGSTOP)
    try:
        batch = "".join("link set dev burst0 alias a%d\n" % i for i in range(400))
        tb.netns.run(["ip", "-batch", "-"], input=batch)
    finally:
        prog.send_signal(signal.SIGCONT)
    prog.wait_output("%s Read error, Create it again" % FN, stream="stderr", timeout=20)
    mark = snooper.mark()
    tb.netns.add_bridge("br-after")
    wait_enabled(snooper, "br-after", start=mark, timeout=20)
    # No new dump is asked for: the done message was seen once only.
    assert prog.stderr.count("%s: netlink message[3] ignored" % FN) == 1


def test_without_the_tool_names_are_no_bridges(tb):
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("ovsbr9")
    prog = start(tb, NO_TOOL_PATH)
    assert enabled(snooper) == {"br-lan"}
    assert "%s:ovsbr9 is not a bridge, discard it" % FN in prog.stderr
    mark = snooper.mark()
    tb.netns.add_bridge("br-late")
    wait_enabled(snooper, "br-late", start=mark)


def test_open_vswitch_bridge_through_the_real_tool(tb, ovsdb):
    ovsdb.vsctl("add-br", "ovs-lan")
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    # Without ovs-vswitchd no datapath port appears; an ifb of the bridge's
    # name stands for the link the datapath would create.
    tb.netns.add_ifb("ovs-lan")
    tb.netns.add_ifb("ovs-none")
    tb.view.bind(ovsdb.dir, "/run/ovs-private")
    prog = start(tb, "/usr/bin:/bin", env={"OVS_RUNDIR": "/run/ovs-private"})
    assert enabled(snooper) == {"br-lan", "ovs-lan"}
    assert "%s:ovs-none is not a bridge, discard it" % FN in prog.stderr

    # A bridge added to the database later counts from its next notification.
    ovsdb.vsctl("add-br", "ovs-none")
    mark = snooper.mark()
    tb.netns.down("ovs-none")
    wait_enabled(snooper, "ovs-none", start=mark)


OVS_DEADLINE_S = 3


def tool_runs(tb, name):
    """Process ids of ovs-vsctl runs asking about `name` in the test's
    namespace (other runs of this test may be under way on the machine)."""
    pids = []
    for pid in tb.netns.pids():
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(args[0]) == b"ovs-vsctl" and name.encode() in args:
            pids.append(int(pid))
    return pids


def test_hanging_database_costs_one_deadline_then_counts_as_no_bridge(tb, ovsdb):
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    tb.view.bind(ovsdb.dir, "/run/ovs-private")
    prog = start(tb, "/usr/bin:/bin", env={"OVS_RUNDIR": "/run/ovs-private"})
    sh = tb.shell()
    assert "QueueThreshold" in sh.cmd("md p")

    ovsdb.pause()
    try:
        rtnl.send_link_messages(tb.netns, rtnl.link_message(95, ifname="ghost-hang"))
        sent = time.monotonic()
        wait_until(lambda: tool_runs(tb, "ghost-hang"), 10, "the tool to be started")
        # The shell is served again once the tool's deadline has passed.
        answer = sh.cmd("md p", timeout=OVS_DEADLINE_S + 1, until="QueueThreshold")
        assert "QueueThreshold" in answer
        assert time.monotonic() - sent <= OVS_DEADLINE_S + 1
        prog.wait_output("ovs-vsctl br-exists ghost-hang gave no answer within 3000 ms: ended it, "
                         "not an Open vSwitch bridge", stream="stderr")
        assert tool_runs(tb, "ghost-hang") == []
        snooper.settle()
        assert "ghost-hang" not in enabled(snooper)
    finally:
        ovsdb.resume()

    # With the database back, the tool answers as before.
    ovsdb.vsctl("add-br", "ovs-late")
    mark = snooper.mark()
    tb.netns.add_ifb("ovs-late")
    wait_enabled(snooper, "ovs-late", start=mark)
    assert prog.running()
