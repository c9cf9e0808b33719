"""vorlind as a whole on the testbed: which bridges it snoops, from start to
SIGTERM, and one MDB change travelling to the snooper, the switch and both
radios."""
import signal

from conftest import Lan, wlan_messages
from testbed.peers.snooper import (MSG_GET_MDB, MSG_SET_ENCAP_TABLE, MSG_SET_FLOOD_TABLE, MSG_SNOOPER_ENABLE,
                                   mdb_entry)
from testbed.peers.switch_driver import Entry

MAC_SW = "02:00:00:00:01:01"
MAC_2G = "02:00:00:00:02:01"
MAC_5G = "02:00:00:00:05:01"


def enables(lan, start=0):
    """(bridge, value) of every enable/disable request, in order."""
    return [(m.bridge, m.u32()) for m in lan.snooper.requests(MSG_SNOOPER_ENABLE)[start:]]


def test_snooping_follows_the_bridges_from_start_to_sigterm(tb, ovsdb):
    lan = Lan(tb, conf_extra="NonSnoopBridge=br-guest\n")
    lan.ns.add_bridge("br-guest")
    lan.ns.add_veth("gst0", "gst0p", master="br-guest")
    # An Open vSwitch bridge: a link in the kernel that the switch database knows.
    lan.ns.add_ifb("ovsbr0")
    ovsdb.vsctl("add-br", "ovsbr0")
    tb.view.bind(ovsdb.dir, "/run/openvswitch")
    lan.switch.set_ports(MAC_SW, 0x04)
    # The view's /sys/class/net is fixed when vorlind starts (it carries the
    # radios' entries), so the bridge made later gets its link there now; it
    # resolves once the kernel has the bridge, as in a live sysfs.
    tb.view.symlink("/sys/class/net/br-new", "/sys/devices/virtual/net/br-new")

    vorlind = lan.start()
    lan.snooper.wait(lambda m: m.type == MSG_GET_MDB and m.bridge == "ovsbr0", timeout=10)
    vorlind.wait_output("br-guest is non snooping bridge", stream="stderr")
    lan.settle()
    assert sorted(enables(lan)) == [("br-lan", 1), ("ovsbr0", 1)]
    assert lan.snooper.requests(bridge="br-guest") == []
    assert "br-guest is non snooping bridge" in vorlind.stderr

    # An MDB change on br-lan: flood table at the snooper, forwarding tables
    # at the switch and both radios.
    sw, g2, g5 = lan.ifindex("eth1"), lan.ifindex("kev0"), lan.ifindex("kev1")
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW), mdb_entry("239.1.1.1", g2, MAC_2G),
                                 mdb_entry("ff0e::1", g5, MAC_5G)])
    lan.sim.wait_for(lambda r: len(wlan_messages(lan.sim, mark)) >= 2, start=mark)
    lan.settle()
    floods = lan.snooper.requests(MSG_SET_FLOOD_TABLE, "br-lan")
    assert floods and floods[-1].buf_len == 2 * 88
    assert sorted(lan.snooper.flood["br-lan"]) == [("239.1.1.1", [sw, g2]), ("ff0e::1", [g5])]
    assert lan.switch.entries() == {Entry("*", "239.1.1.1", 0x04, 1)}
    assert sorted(m.flags for m in wlan_messages(lan.sim, mark)) == sorted([g2, g5])

    # A bridge made later is snooped without anything else being done ...
    mark = lan.snooper.mark()
    lan.ns.add_bridge("br-new")
    lan.snooper.wait(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-new", start=mark)
    assert ("br-new", 1) in enables(lan)

    # ... and deleting it flushes its tables without disabling anything.
    mark = lan.snooper.mark()
    lan.ns.delete("br-new")
    lan.snooper.wait(lambda m: m.type == MSG_SET_FLOOD_TABLE and m.bridge == "br-new", start=mark)
    lan.settle()
    flush = [m for m in lan.snooper.requests(bridge="br-new") if m.type in (MSG_SET_ENCAP_TABLE,
                                                                         MSG_SET_FLOOD_TABLE)]
    assert [(m.type, m.buf_len, m.len) for m in flush[-2:]] == [(MSG_SET_ENCAP_TABLE, 0, 52),
                                                                 (MSG_SET_FLOOD_TABLE, 0, 52)]
    assert ("br-new", 0) not in enables(lan)

    # SIGTERM: snooping is disabled on every bridge still handled.
    before = len(lan.snooper.requests(MSG_SNOOPER_ENABLE))
    assert vorlind.stop(signal.SIGTERM, timeout=10) == 0
    assert sorted(enables(lan, before)) == [("br-lan", 0), ("ovsbr0", 0)]
    # Stopping cleared the hardware behind br-lan as well.
    assert lan.switch.entries() == set()
