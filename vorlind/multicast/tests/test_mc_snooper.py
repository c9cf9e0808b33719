"""vorlind against the scripted bridge snooper: the protocol-23 requests byte
for byte, the processing of MDB answers, malformed answers, and shutdown.

Each test runs the real daemon in its own network namespace with real
bridges and ports; the snooper and the switch driver are the testbed's.
"""
import signal
import struct
import time

import pytest

from testbed.core import paths
from testbed.peers import snooper as sn
from testbed.core.fixtures import *  # noqa: F401,F403
from testbed.peers.switch_driver import SwitchDriver

VORLIND = paths.build_path("vorlind", "vorlind")
CONF = "/tmp/vorlind.conf"
SYNC = 1 << 24
LONG_BRIDGE = "br-0123456789ab"   # 15 characters, the longest name


def start(tb, bridges=("br-lan",), ports=None, switch_ports=(), silent=(), levels="mcManager=3"):
    """Bridges (with ifb ports) and the daemon (levels None: the default log
    levels); returns (program, snooper, switch)."""
    snoop = sn.Snooper(tb.sim)
    snoop.silent.update(silent)
    switch = SwitchDriver(tb.sim)
    ports = ports or {"br-lan": ("lan1", "lan2")}
    for br in bridges:
        tb.netns.add_bridge(br)
        for p in ports.get(br, ()):
            tb.netns.add_ifb(p, master=br)
    conf = "[INTERFACE]\n"
    if switch_ports:
        conf += "SwitchDevice=%s\n" % ",".join(switch_ports)
    tb.view.file(CONF, conf)
    prog = tb.start(VORLIND, "-d", "-C", CONF, env={"VORLIND_DBG_LEVELS": levels} if levels else None)
    if not silent:
        # Every bridge's first (empty) answer handled before the test goes on.
        for br in bridges:
            wait_answered(tb, br, 0)
        snoop.settle()
    return prog, snoop, switch


def wait_query(snoop, bridge, start=0, timeout=10.0):
    return snoop.wait(lambda m: m.type == sn.MSG_GET_MDB and m.bridge == bridge, timeout=timeout, start=start)


def wait_answered(tb, bridge, start):
    """Waits until the snooper's MDB answer for the bridge was delivered."""
    def delivered(r):
        return (r.kind == "deliver" and r.proto == sn.PROTO and len(r.data) >= 52
                and sn.Message(r.data).type == sn.MSG_GET_MDB and sn.Message(r.data).bridge == bridge)
    return tb.sim.wait_for(delivered, timeout=10.0, start=start)


def answer_and_settle(tb, snoop, bridge, entries):
    """Sets the bridge's MDB, announces the change, waits until the daemon
    has handled the answer and returns the log position before the event."""
    snoop.set_mdb(bridge, entries)
    mark = snoop.mark()
    snoop.push_mdb_updated(bridge)
    wait_answered(tb, bridge, mark)
    snoop.settle()
    return mark


def sends(tb, start, types):
    return [sn.Message(r.data) for r in tb.sim.log[start:]
            if r.kind == "send" and r.proto == sn.PROTO and len(r.data) >= 52
            and sn.Message(r.data).type in types]


def entries_for(tb, groups_ports):
    """MDB entries: [(group, port name, mac, mode, sources)]."""
    out = []
    for grp, port, mac, mode, srcs in groups_ports:
        out.append(sn.mdb_entry(grp, tb.netns.ifindex(port), mac, mode, srcs))
    return out


def test_start_up_requests_byte_exact(tb):
    prog, snoop, _ = start(tb, bridges=("br-lan", LONG_BRIDGE), ports={"br-lan": ("lan1",)})
    pid = prog.pid
    for br in ("br-lan", LONG_BRIDGE):
        wait_query(snoop, br)

    reg = snoop.wait(lambda m: m.type == sn.MSG_SET_EVENT_PID)
    assert (reg.len, reg.buf_len, reg.nl_pid, reg.bridge_raw) == (56, 4, pid + SYNC, bytes(16))
    assert reg.port_id == pid + SYNC and reg.u32() == pid
    assert snoop.event_pid == pid

    for br in ("br-lan", LONG_BRIDGE):
        en = snoop.wait(lambda m, br=br: m.type == sn.MSG_SNOOPER_ENABLE and m.bridge == br)
        assert (en.len, en.buf_len, en.nl_pid, en.u32()) == (56, 4, pid + SYNC, 1)
        assert en.port_id == pid + SYNC
        assert en.bridge_raw == br.encode().ljust(16, b"\0")
        q = wait_query(snoop, br)
        assert (q.len, q.buf_len, q.nl_pid) == (6708, 6656, pid)
        assert q.payload == bytes(6656)
        assert (q.flags, q.seq, q.status, q.bytes_returned, q.bytes_needed) == (0, 0, 0, 0, 0)
    # A link notification for a bridge already snooped starts nothing new.
    mark = snoop.mark()
    tb.netns.down("br-lan")
    tb.netns.up("br-lan")
    prog.wait_output("snooper[br-lan] exists in the list", stream="stderr")
    snoop.settle()
    assert [m for m in sends(tb, mark, (sn.MSG_SNOOPER_ENABLE,))] == []
    # The receive socket is bound to the process id itself.
    assert tb.sim.requests(kind="bind", proto=sn.PROTO) and pid in tb.sim.port_ids(sn.PROTO)


def test_mdb_answers_drive_flood_and_port_tables(tb):
    prog, snoop, switch = start(tb, switch_ports=("lan1",))
    switch.set_ports("02:00:00:00:00:01", 0x2)
    wait_query(snoop, "br-lan")
    mdb = entries_for(tb, [
        ("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ()),
        ("239.1.2.3", "lan2", "02:00:00:00:00:02", sn.FILTER_INCLUDE, ("10.0.0.1", "10.0.0.2")),
        ("ff0e::1:3", "lan2", "02:00:00:00:00:02", sn.FILTER_EXCLUDE, ("2001:db8::1",)),
        ("239.9.9.9", "lan1", "02:00:00:00:00:01", 0, ()),
    ])
    first = answer_and_settle(tb, snoop, "br-lan", mdb)
    sets = sends(tb, first, (sn.MSG_SET_FLOOD_TABLE,))
    assert len(sets) == 1
    assert (sets[0].len, sets[0].buf_len) == (52 + 3 * 88, 3 * 88) == (316, 264)
    lan1, lan2 = tb.netns.ifindex("lan1"), tb.netns.ifindex("lan2")
    assert sn.flood_entries(sets[0].payload) == [
        ("239.1.2.3", [lan1, lan2]), ("ff0e::1:3", [lan2]), ("239.9.9.9", [lan1])]
    assert {(e.group, e.port_map) for e in switch.entries()} == {("239.1.2.3", 0x2), ("239.9.9.9", 0x2)}
    # lan2 has no hardware behind it: nothing to send, the table counts as applied.
    assert "mcManagerMCProcess: Updated interface lan2 forwarding table successfully" in prog.stderr

    # The same answer again: a query goes out, nothing else does.
    log_before = len(tb.sim.log)
    second = answer_and_settle(tb, snoop, "br-lan", mdb)
    assert sends(tb, second, (sn.MSG_SET_FLOOD_TABLE, sn.MSG_SET_ENCAP_TABLE)) == []
    assert switch.requests(start=log_before) == []

    shell = tb.shell()
    flood = shell.cmd("mc flood")
    assert "Flood table contains 3 entries" in flood
    assert "\t0     239.001.002.003                           lan1\n" in flood
    iffwd = shell.cmd("mc iffwd")
    assert "--Source Mode:Nonblock Listed Sources\n" in iffwd
    assert "`--Source 2 of 2:010.000.000.002\n" in iffwd


def test_port_dropping_out_is_cleared_and_forgotten(tb):
    prog, snoop, switch = start(tb, switch_ports=("lan1",))
    switch.set_ports("02:00:00:00:00:01", 0x4)
    wait_query(snoop, "br-lan")
    both = entries_for(tb, [("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ()),
                            ("239.1.2.3", "lan2", "02:00:00:00:00:02", 0, ())])
    answer_and_settle(tb, snoop, "br-lan", both)
    assert len(switch.entries()) == 1

    mark = answer_and_settle(tb, snoop, "br-lan", both[1:])
    assert switch.entries() == set()
    assert [code for code, _ in switch.group_requests(start=mark)] == [625]
    sets = sends(tb, mark, (sn.MSG_SET_FLOOD_TABLE,))
    assert [sn.flood_entries(m.payload) for m in sets] == [[("239.1.2.3", [tb.netns.ifindex("lan2")])]]
    iffwd = tb.shell().cmd("mc iffwd")
    assert "lan1" not in iffwd and "Interface lan2" in iffwd

    # An empty MDB clears both tables at the snooper and every port.
    mark = answer_and_settle(tb, snoop, "br-lan", [])
    clears = sends(tb, mark, (sn.MSG_SET_ENCAP_TABLE, sn.MSG_SET_FLOOD_TABLE))
    assert [(m.type, m.len, m.buf_len) for m in clears] == [(13, 52, 0), (14, 52, 0)]
    assert "Table br-lan     forwarding table is empty" in tb.shell().cmd("mc iffwd")


def test_refused_listeners_are_logged_once_while_their_count_stays_the_same(tb):
    """At the default level, listeners past the 8 a port's group holds give
    the first refusal's line and one count of the rest, once per change of
    that count: other listeners refused, as many, log nothing."""
    prog, snoop, _ = start(tb, levels=None)

    def crowd(extra_from, n=12):
        macs = ["02:00:00:00:00:%02x" % (i + 1 if i < 8 else extra_from + i - 8) for i in range(n)]
        return entries_for(tb, [("239.1.1.1", "lan1", mac, sn.FILTER_NONE, []) for mac in macs])

    full = "mcManagerUpdateIFEntry: if node table is full"
    steps = [
        ("4 refused", crowd(0x20), {full: 1, "mcManagerUpdateIFEntry: and 3 more on br-lan in this pass": 1}),
        ("the same MDB again", crowd(0x20), {full: 0, "more on br-lan": 0}),
        ("others refused, as many", crowd(0x40), {full: 0, "more on br-lan": 0}),
        ("none refused", crowd(0x40, 8), {full: 0}),
        ("one refused", crowd(0x40, 9), {full: 1, "more on br-lan": 0}),
    ]
    for what, entries, expect in steps:
        before = prog.stderr
        answer_and_settle(tb, snoop, "br-lan", entries)
        new = prog.stderr[len(before):]
        for text, n in expect.items():
            assert new.count(text) == n, "%s: %r %d times in:\n%s" % (what, text, new.count(text), new)


def test_buffer_overflow_grows_buffer_and_queries_again(tb):
    ports = {"br-lan": tuple("p%d" % i for i in range(4))}
    prog, snoop, _ = start(tb, ports=ports)
    # Before growing, the reader takes 6740 bytes.
    snoop.push_raw(sn.header(sn.MSG_GET_MDB, "br-lan", 6692, 0, 6692, 6692) + bytes(6692))
    prog.wait_output("Invalid MDB message size max 6740 header 52 data 6692", stream="stderr")
    # 100 entries: 16 groups on 4 ports with up to 2 nodes each.
    mdb = [sn.mdb_entry("239.0.0.%d" % (i % 16 + 1), tb.netns.ifindex("p%d" % (i // 16 % 4)),
                        "02:00:00:00:%02x:%02x" % (i // 64, i % 16)) for i in range(100)]
    snoop.set_mdb("br-lan", mdb)
    mark = snoop.mark()
    snoop.push_mdb_updated("br-lan")
    wait_query(snoop, "br-lan", start=mark)
    regrown = snoop.wait(lambda m: m.type == sn.MSG_GET_MDB and m.buf_len == 100 * 104, start=mark)
    assert (regrown.len, regrown.nl_pid) == (52 + 10400, prog.pid)
    # The 10452-byte answer fits the new reader and is processed whole.
    flood = snoop.wait(lambda m: m.type == sn.MSG_SET_FLOOD_TABLE and m.buf_len > 0, start=mark)
    assert len(sn.flood_entries(flood.payload)) == 16
    prog.wait_output("num_entries: 100", stream="stderr")
    assert "No enough buffer for mdb entries 100" in prog.stderr
    # The reader now takes datagrams of up to 10484 bytes: a longer answer
    # arrives cut to that and is refused.
    too_long = sn.header(sn.MSG_GET_MDB, "br-lan", 10436, 0, 10436, 10436) + bytes(10436)
    snoop.push_raw(too_long)
    prog.wait_output("Invalid MDB message size max 10484 header 52 data 10436", stream="stderr")

    # An overflow that asks for no more than the capacity changes nothing.
    snoop.script(sn.MSG_GET_MDB, sn.header(sn.MSG_GET_MDB, "br-lan", 0, sn.STATUS_BUFFER_OVERFLOW, 0, 10 * 104))
    mark = snoop.mark()
    snoop.push_mdb_updated("br-lan")
    prog.wait_output("Invalid mdb entries 10/100", stream="stderr")
    probe = snoop.mark()
    snoop.push_mdb_updated("br-lan")
    q = wait_query(snoop, "br-lan", start=probe)
    assert q.buf_len == 100 * 104


@pytest.mark.parametrize("behind", ["event", "answer"])
def test_what_was_queued_behind_an_overflow_answer_is_asked_for_again(tb, behind):
    """Reopening the receive socket to grow it loses what the old one still
    held: every snooped bridge is queried again, with the grown room."""
    prog, snoop, _ = start(tb, bridges=("br-lan", "br-guest"),
                           ports={"br-lan": ("lan1",), "br-guest": ("guest1",)})
    one = [sn.mdb_entry("239.1.2.3", tb.netns.ifindex("guest1"), "02:00:00:00:00:01")]
    snoop.set_mdb("br-guest", one)
    mark = snoop.mark()
    prog.send_signal(signal.SIGSTOP)
    try:
        # Both wait in the socket while the daemon is stopped.
        assert snoop.push_raw(sn.header(sn.MSG_GET_MDB, "br-lan", 0, sn.STATUS_BUFFER_OVERFLOW, 0, 100 * 104))
        if behind == "event":
            assert snoop.push_mdb_updated("br-guest")
        else:
            payload = b"".join(one)
            assert snoop.push_raw(sn.header(sn.MSG_GET_MDB, "br-guest", len(payload), 0, len(payload))
                                  + payload)
    finally:
        prog.send_signal(signal.SIGCONT)
    for bridge in ("br-lan", "br-guest"):
        assert wait_query(snoop, bridge, start=mark).buf_len == 100 * 104
    flood = snoop.wait(lambda m: m.type == sn.MSG_SET_FLOOD_TABLE and m.bridge == "br-guest" and m.buf_len > 0,
                       start=mark)
    assert sn.flood_entries(flood.payload) == [("239.1.2.3", [tb.netns.ifindex("guest1")])]


@pytest.mark.parametrize("needed", [0xFFFFFFFF, 1000000 * 104, 4097 * 104],
                         ids=["wrapping", "million-entries", "just-above-max"])
def test_overflow_asking_for_too_much_is_refused_and_changes_nothing(tb, needed):
    prog, snoop, switch = start(tb, switch_ports=("lan1",))
    snoop.script(sn.MSG_GET_MDB, sn.header(sn.MSG_GET_MDB, "br-lan", 0, sn.STATUS_BUFFER_OVERFLOW, 0, needed))
    mark = snoop.mark()
    snoop.push_mdb_updated("br-lan")
    prog.wait_output("Snooper asks room for %d mdb entries of br-lan, more than the 4096 it can hold"
                     % (needed // 104), stream="stderr")
    snoop.settle()
    # No re-query with a grown buffer: only the one query the event asked for.
    queries = [m for m in sends(tb, mark, (sn.MSG_GET_MDB,)) if m.bridge == "br-lan"]
    assert [q.buf_len for q in queries] == [64 * 104]
    # The reader still takes its first size, and the next change reaches the switch.
    snoop.push_raw(sn.header(sn.MSG_GET_MDB, "br-lan", 6692, 0, 6692, 6692) + bytes(6692))
    prog.wait_output("Invalid MDB message size max 6740 header 52 data 6692", stream="stderr")
    switch.set_ports("02:00:00:00:00:01", 0x2)
    mark = answer_and_settle(tb, snoop, "br-lan", entries_for(tb, [("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ())]))
    assert len(switch.entries()) == 1
    assert [q.buf_len for q in sends(tb, mark, (sn.MSG_GET_MDB,)) if q.bridge == "br-lan"] == [64 * 104]
    assert prog.running()


def test_malformed_answers_are_dropped_and_the_daemon_goes_on(tb):
    prog, snoop, _ = start(tb)
    wait_query(snoop, "br-lan")
    one = entries_for(tb, [("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ())])
    cases = [
        (b"\x14\0\0\0\x11\0" + bytes(14), "shorter than its header"),
        (sn.header(sn.MSG_GET_MDB, "br-lan", 1040, 0, 1040, 1040) + one[0],
         "Invalid MDB message size max 156 header 52 data 1040"),
        (sn.header(0xFFFF, "br-lan"), "Unknown netlink message type 65535"),
        (sn.header(sn.MSG_GET_MDB, "br-lan", 0, 0, 0xFFFFFFF0, 0),
         "Invalid MDB message size max 52 header 52 data -16"),
        (sn.header(sn.MSG_GET_MDB, "br-other", 104, 0, 104, 104) + one[0], "Can't find snooper for br-other"),
        (sn.header(sn.MSG_GET_MDB, "br-lan", 0, sn.STATUS_FAILURE), "Failed to get mdb entries"),
        (sn.header(sn.MSG_SET_FLOOD_TABLE, "br-lan", 0, sn.STATUS_RESOURCES), "Failed to execute netlink command 14"),
    ]
    for data, text in cases:
        mark = snoop.mark()
        assert snoop.push_raw(data)
        prog.wait_output(text, stream="stderr")
        snoop.settle()
        assert sends(tb, mark, (sn.MSG_SET_FLOOD_TABLE,)) == []
    # Still serving: a real change is processed, an entry whose port is gone skipped.
    gone = sn.mdb_entry("239.7.7.7", 9999, "02:00:00:00:00:09")
    mark = answer_and_settle(tb, snoop, "br-lan", [gone] + one)
    assert [sn.flood_entries(m.payload) for m in sends(tb, mark, (sn.MSG_SET_FLOOD_TABLE,))] == [
        [("239.1.2.3", [tb.netns.ifindex("lan1")])]]
    assert "Can't Find ifName for\tiif:9999" in prog.stderr
    assert prog.running()


def test_enable_without_answer_times_out_and_leaves_no_snooper(tb):
    prog, snoop, _ = start(tb, silent=(sn.MSG_SNOOPER_ENABLE,))
    enable = tb.sim.wait_for(lambda r: r.kind == "send" and r.proto == sn.PROTO and len(r.data) >= 52
                             and sn.Message(r.data).type == sn.MSG_SNOOPER_ENABLE, timeout=10)
    prog.wait_output("Enable snooper return:-1", timeout=5, stream="stderr")
    # The socket's close reaches the simulator on its own path: wait for it
    # rather than expecting it in the log as soon as the line is printed.
    closed = tb.sim.wait_for(lambda r: r.kind == "close" and r.port_id == enable.port_id,
                             timeout=5, start=enable.seq + 1)
    assert closed.time - enable.time >= 1.9
    # No snooper: its start sent no query, and an MDB answer finds nobody.
    snoop.settle()
    assert snoop.requests(sn.MSG_GET_MDB, "br-lan") == []
    snoop.push_raw(sn.header(sn.MSG_GET_MDB, "br-lan", 0, 0, 0, 0))
    prog.wait_output("Can't find snooper for br-lan", stream="stderr")


def test_deleted_bridge_is_flushed_and_forgotten(tb):
    prog, snoop, switch = start(tb, bridges=("br-lan", "br-wan"), ports={"br-lan": ("lan1",), "br-wan": ("wan1",)},
                                switch_ports=("lan1",))
    switch.set_ports("02:00:00:00:00:01", 0x2)
    answer_and_settle(tb, snoop, "br-lan", entries_for(tb, [("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ())]))
    assert len(switch.entries()) == 1
    mark = snoop.mark()
    tb.netns.delete("br-lan")
    prog.wait_output("mcManagerStop:Stop snooper:br-lan", stream="stderr")
    snoop.settle()
    after = sends(tb, mark, (sn.MSG_SNOOPER_ENABLE, sn.MSG_SET_ENCAP_TABLE, sn.MSG_SET_FLOOD_TABLE))
    # Flushed (both tables emptied, the port's hardware table cleared), never disabled.
    assert [(m.type, m.bridge, m.len) for m in after] == [(13, "br-lan", 52), (14, "br-lan", 52)]
    assert switch.entries() == set()
    flood = tb.shell().cmd("mc flood")
    assert "[br-wan]" in flood and "[br-lan]" not in flood


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_stop_signal_disables_every_bridge(tb, sig):
    bridges = ("br-lan", LONG_BRIDGE)
    prog, snoop, _ = start(tb, bridges=bridges, ports={"br-lan": ("lan1",), LONG_BRIDGE: ("lan9",)})
    for br in bridges:
        wait_query(snoop, br)
    answer_and_settle(tb, snoop, "br-lan", entries_for(tb, [("239.1.2.3", "lan1", "02:00:00:00:00:01", 0, ())]))
    mark = snoop.mark()
    assert prog.stop(sig, timeout=10) == 0
    after = sends(tb, mark, (sn.MSG_SNOOPER_ENABLE, sn.MSG_SET_ENCAP_TABLE, sn.MSG_SET_FLOOD_TABLE))
    for br in bridges:
        mine = [(m.type, m.len, m.payload) for m in after if m.bridge == br]
        assert mine == [(13, 52, b""), (14, 52, b""), (0, 56, struct.pack("=I", 0))], br
    assert snoop.enabled == {br: 0 for br in bridges}


def test_without_a_snooper_the_daemon_ends_at_start(tb):
    # Outside the testbed's preload, protocol 23 does not exist on this kernel.
    tb.view.file(CONF, "[INTERFACE]\n")
    prog = tb.program(VORLIND, "-d", "-C", CONF, preload=False)
    assert prog.run(15) == 1
    assert ("mcManager.cpp:167: Assertion error in function 'mcManagerMCReadbufRegister' for condition "
            "'mcManagerS.MCNLSock >= 0': Failed to create Netlink socket for multicast snooping\n") in prog.stderr
