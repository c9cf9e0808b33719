"""The bridge link watcher of a running vorlind against real kernel bridges
and ports in a namespace, with the Open vSwitch tool present (a real
ovs-vsctl against a private ovsdb-server, or a recording stand-in) or absent.
Snooping starts show up as enable requests at the testbed's snooper."""
import os
import signal
import struct

import pytest

from testbed.core import paths, rtnl
from testbed.core.fixtures import *  # noqa: F401,F403 (fixture tb)
from testbed.peers.fixtures import *  # noqa: F401,F403 (fixture ovsdb)
from testbed.peers.fdrecord import FdRecorder, inheritable, leaked, pipe_holder
from testbed.peers.snooper import MSG_SNOOPER_ENABLE, Snooper
from testbed.core.waits import wait_until

VORLIND = paths.build_path("vorlind", "vorlind")
LEVELS = "netd=2,mcManager=2,nlrd=1"
FN = "netdBridgeLinkNLCB"

# Stand-in for ovs-vsctl: records each argument after the program name on its
# own line (interface names hold no newline) and answers "exists" for names
# starting with ovsbr. Runs for several links go on at once: each record is
# one appending write.
RECORDER = """#!/bin/sh
printf '%s\\n' "$@" -- >> /tmp/ovs-calls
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


def start(tb, path, env=None, pass_fds=()):
    tb.view.file("/etc/vorlind.conf", conf())
    e = {"VORLIND_DBG_LEVELS": LEVELS, "PATH": path}
    e.update(env or {})
    prog = tb.program(VORLIND, "-d", "-C", "/etc/vorlind.conf", env=e, pass_fds=pass_fds).start()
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
    # The tool's answers arrive as it exits, after the dump's end.
    wait_enabled(snooper, "ovsbr9")
    for name in ("eth1", "lo"):
        prog.wait_output("%s:%s is not a bridge, discard it" % (FN, name), stream="stderr")
    assert enabled(snooper) == {"br-lan", "ovsbr9"}
    assert "%s:br-guest is non snooping bridge" % FN in prog.stderr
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

    # A port going down is no bridge, each time it is heard of.
    discarded = "%s:eth1 is not a bridge, discard it" % FN
    prog.wait_output(discarded, stream="stderr")   # the answer about the dump's eth1
    seen = prog.stderr.count(discarded)
    tb.netns.down("eth1")
    wait_until(lambda: prog.stderr.count(discarded) > seen, 10, "the notification of eth1")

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


def asked(tb, name):
    return sum(1 for c in ovs_calls(tb) if c == ["br-exists", name])


IFLA_LINKINFO, IFLA_INFO_KIND = 18, 1


def linkinfo(kind):
    """IFLA_LINKINFO holding IFLA_INFO_KIND."""
    return rtnl.attr(IFLA_LINKINFO, rtnl.attr(IFLA_INFO_KIND, kind.encode() + b"\0"))


def test_the_tool_is_asked_once_per_link_until_its_name_or_kind_changes(tb, recorded):
    prog, snooper = recorded
    prog.wait_output("%s:eth1 is not a bridge, discard it" % FN, stream="stderr")
    tb.netns.add_ifb("port7")
    discarded = "%s:port7 is not a bridge, discard it" % FN
    wait_until(lambda: discarded in prog.stderr, 10, "port7 to be heard of")
    # Notifications of an unchanged link (the bridge's own about its ports
    # carry no kind) are answered from what the tool said.
    for change in (tb.netns.down, tb.netns.up, tb.netns.down):
        seen = prog.stderr.count(discarded)
        change("port7")
        wait_until(lambda: prog.stderr.count(discarded) > seen, 10, "the notification of port7")
    seen = prog.stderr.count("%s:eth1 is not a bridge" % FN)
    tb.netns.down("eth1")
    wait_until(lambda: prog.stderr.count("%s:eth1 is not a bridge" % FN) > seen, 10, "eth1's notification")
    assert (asked(tb, "port7"), asked(tb, "eth1")) == (1, 1)

    # A new name is asked about.
    tb.netns.run(["ip", "link", "set", "dev", "port7", "name", "ovsbr7"])
    wait_enabled(snooper, "ovsbr7")
    assert asked(tb, "ovsbr7") == 1

    # So is a new kind; a message without one keeps the kind known.
    steps = [("veth", 1), ("veth", 1), (None, 1), ("openvswitch", 2), (None, 2)]
    for i, (kind, want) in enumerate(steps):
        extra = linkinfo(kind) if kind else b""
        line = "%s:ghost-k is not a bridge, discard it" % FN
        seen = prog.stderr.count(line)
        rtnl.send_link_messages(tb.netns, rtnl.link_message(97, ifname="ghost-k", extra_attrs=extra))
        wait_until(lambda: prog.stderr.count(line) > seen, 10, "step %d of ghost-k" % i)
        assert asked(tb, "ghost-k") == want, (i, kind)

    # A link deleted and made again is a new link.
    rtnl.send_link_messages(tb.netns, rtnl.link_message(97, type_=rtnl.RTM_DELLINK, ifname="ghost-k"))
    prog.wait_output("mcManagerStop:No snooper found for [ghost-k]", stream="stderr")
    line = "%s:ghost-k is not a bridge, discard it" % FN
    seen = prog.stderr.count(line)
    rtnl.send_link_messages(tb.netns, rtnl.link_message(97, ifname="ghost-k", extra_attrs=linkinfo("openvswitch")))
    wait_until(lambda: prog.stderr.count(line) > seen, 10, "ghost-k made again")
    assert asked(tb, "ghost-k") == 3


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
                            rtnl.link_message(89, type_=rtnl.RTM_DELLINK, ifname="ghost0"),
                            other,
                            rtnl.link_message(91, ifname="ghost1"),
                            rtnl.link_message(92, type_=rtnl.RTM_DELLINK, ifname="ghost3"),
                            bad,
                            rtnl.link_message(93, ifname="ghost2"))
    prog.wait_output("mcManagerStop:No snooper found for [ghost3]", stream="stderr")
    rtnl.send_link_messages(tb.netns, rtnl.link_message(94, ifname="ghost4"))
    prog.wait_output("%s:ghost4 is not a bridge, discard it" % FN, stream="stderr")
    prog.wait_output("%s:ghost1 is not a bridge, discard it" % FN, stream="stderr")
    err = prog.stderr
    assert "%s: netlink message[20] ignored" % FN in err
    assert err.index("No snooper found for [ghost0]") < err.index("No snooper found for [ghost3]")
    assert err.index("%s: netlink message[20] ignored" % FN) < err.index("No snooper found for [ghost3]")
    assert ["br-exists", "ghost1"] in ovs_calls(tb)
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
    wait_enabled(snooper, "ovs-lan")
    prog.wait_output("%s:ovs-none is not a bridge, discard it" % FN, stream="stderr")
    assert enabled(snooper) == {"br-lan", "ovs-lan"}

    # A bridge added to the database later counts once its link appears
    # (the datapath makes a new one); the old link's answer stands meanwhile.
    ovsdb.vsctl("add-br", "ovs-none")
    seen = prog.stderr.count("%s:ovs-none is not a bridge, discard it" % FN)
    tb.netns.down("ovs-none")
    wait_until(lambda: prog.stderr.count("%s:ovs-none is not a bridge, discard it" % FN) > seen, 10,
               "the notification of ovs-none")
    tb.netns.delete("ovs-none")
    mark = snooper.mark()
    tb.netns.add_ifb("ovs-none")
    wait_enabled(snooper, "ovs-none", start=mark)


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


def test_hanging_database_blocks_nothing_and_its_late_answer_is_picked_up(tb, ovsdb):
    ovsdb.vsctl("add-br", "ovs-late")
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    tb.view.bind(ovsdb.dir, "/run/ovs-private")
    prog = start(tb, "/usr/bin:/bin", env={"OVS_RUNDIR": "/run/ovs-private"})
    sh = tb.shell()
    assert "QueueThreshold" in sh.cmd("md p")

    timeout = ("ovs-vsctl br-exists ovs-late gave no answer within 3000 ms: ended it, "
               "not an Open vSwitch bridge")
    ovsdb.pause()
    try:
        tb.netns.add_ifb("ovs-late")
        wait_until(lambda: tool_runs(tb, "ovs-late"), 10, "the tool to be started")
        # While the tool hangs the daemon goes on: links are handled and the
        # shell answers, before the tool's deadline.
        mark = snooper.mark()
        tb.netns.add_bridge("br-new")
        tb.netns.add_bridge("br-guest")
        wait_enabled(snooper, "br-new", start=mark)
        prog.wait_output("%s:br-guest is non snooping bridge" % FN, stream="stderr")
        assert "QueueThreshold" in sh.cmd("md p")
        prog.wait_output(timeout, stream="stderr")
        err = prog.stderr
        assert err.index("%s:br-guest is non snooping bridge" % FN) < err.index(timeout)
        prog.wait_output("%s: asking ovs-vsctl br-exists ovs-late again in 2 s" % FN, stream="stderr")
        assert tool_runs(tb, "ovs-late") == []
        assert "ovs-late" not in enabled(snooper)
    finally:
        ovsdb.resume()

    # No further notification: the next try finds the bridge.
    wait_enabled(snooper, "ovs-late", timeout=20)
    assert prog.running()


def test_the_tool_gets_standard_streams_only(tb):
    """At the tool's start vorlind holds its snooper, driver and routing
    sockets, the shell's listener and a descriptor it inherited without
    close-on-exec (as from a careless library). The tool gets none of them: a
    snooper socket kept alive in it would hold the port id that vorlind binds
    again when it re-creates that socket."""
    snooper = Snooper(tb.sim)
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("eth1", master="br-lan")
    recorder = FdRecorder(tb.view, TOOL_DIR + "/ovs-vsctl", status=2)
    held, release = pipe_holder()
    try:
        prog = start(tb, TOOL_DIR + ":/usr/bin:/bin", pass_fds=(held,))
    finally:
        release()
    wait_enabled(snooper, "br-lan")
    tb.netns.add_ifb("eth2")
    prog.wait_output("%s:eth2 is not a bridge, discard it" % FN, stream="stderr")

    # vorlind's own descriptors are close-on-exec; only the inherited one is not.
    own = inheritable(prog.pid)
    assert set(own) == {held}, own
    runs = recorder.runs()
    assert any(r["argv"] == ["br-exists", "eth2"] for r in runs), runs
    for run in runs:
        assert leaked(run) == {}, run
