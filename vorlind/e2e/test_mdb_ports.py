"""How vorlind finds the ports MDB entries name, and that a table nobody
changed is never sent again: after churn in a group, after a rename, after
a deletion and for an index no link has."""
from conftest import Lan, if_table, wlan_messages
from testbed.peers.snooper import FILTER_NONE, MSG_SET_ENCAP_TABLE, MSG_SET_FLOOD_TABLE, Message, mdb_entry
from testbed.peers.switch_driver import REQ_GROUP_CLEAR, REQ_GROUP_SET, Entry

GROUP = "239.1.1.1"
MAC_SW, MAC_SW2 = "02:00:00:00:01:01", "02:00:00:00:01:02"
MAC_2G, MAC_2G2 = "02:00:00:00:02:01", "02:00:00:00:02:02"
MAC_5G, MAC_5G2 = "02:00:00:00:05:01", "02:00:00:00:05:02"


def table_sets(lan, start):
    """Flood or encapsulation table sets vorlind sent to the snooper from log index `start`."""
    return [Message(r.data) for r in lan.sim.log[start:]
            if r.kind == "send" and r.proto == 23 and len(r.data) >= 52
            and Message(r.data).type in (MSG_SET_ENCAP_TABLE, MSG_SET_FLOOD_TABLE)]


def test_unchanged_tables_after_churn_reach_no_hardware(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.switch.set_ports(MAC_SW2, 0x04)
    lan.start()
    sw, g2, g5 = lan.ifindex("eth1"), lan.ifindex("kev0"), lan.ifindex("kev1")
    first = [mdb_entry(GROUP, sw, MAC_SW), mdb_entry(GROUP, g2, MAC_2G), mdb_entry(GROUP, g5, MAC_5G)]
    second = [mdb_entry(GROUP, sw, MAC_SW2), mdb_entry(GROUP, g2, MAC_2G2), mdb_entry(GROUP, g5, MAC_5G2)]

    lan.answer("br-lan", first)            # a host joins behind every port
    lan.answer("br-lan", first + second)   # a second one joins the same group
    leave = lan.answer("br-lan", second)   # the first leaves; the group keeps a member

    # The leave itself is a change and goes out.
    msgs = {m.flags: m for m in wlan_messages(lan.sim, leave)}
    assert sorted(msgs) == sorted([g2, g5])
    assert msgs[g2].payload == if_table([(GROUP, MAC_2G2, FILTER_NONE, [])])
    assert msgs[g5].payload == if_table([(GROUP, MAC_5G2, FILTER_NONE, [])])
    assert lan.switch.entries() == {Entry("*", GROUP, 0x04, 1)}

    # From then on the same MDB changes nothing anywhere, however often.
    mark = lan.answer("br-lan", second)
    for _ in range(3):
        lan.answer("br-lan", second)
    assert wlan_messages(lan.sim, mark) == []
    assert lan.switch.requests(start=mark) == []
    assert table_sets(lan, mark) == []
    assert lan.switch.entries() == {Entry("*", GROUP, 0x04, 1)}


def test_a_renamed_port_is_known_by_its_new_name(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    sw = lan.ifindex("eth1")
    lan.answer("br-lan", [mdb_entry(GROUP, sw, MAC_SW)])
    assert lan.switch.entries() == {Entry("*", GROUP, 0x02, 1)}

    # eth1 was the switch port; under another name it is a port of no kind.
    lan.ns.ip("link", "set", "eth1", "down")
    lan.ns.ip("link", "set", "eth1", "name", "eth9")
    lan.wait_stderr("netdBridgeLinkNLCB:eth9 is not a bridge, discard it")

    mark = lan.answer("br-lan", [mdb_entry(GROUP, sw, MAC_SW)])
    err = lan.vorlind.stderr
    assert "device found:eth9" in err
    assert "Alloc New IF Table for eth9 type:0" in err
    # The switch port's record dropped out: its entries are cleared, none set.
    assert [code for code, _ in lan.switch.group_requests(mark)] == [REQ_GROUP_CLEAR]
    assert REQ_GROUP_SET not in lan.switch.codes(mark)
    assert lan.switch.entries() == set()


def test_a_deleted_port_is_no_longer_found(tb):
    lan = Lan(tb)
    lan.start()
    g2, g5 = lan.ifindex("kev0"), lan.ifindex("kev1")
    mdb = [mdb_entry(GROUP, g2, MAC_2G), mdb_entry(GROUP, g5, MAC_5G)]
    lan.answer("br-lan", mdb)

    lan.ns.delete("kev1")
    lan.wait_stderr("mcManagerStop:No snooper found for [kev1]")

    # An MDB that still names the deleted port: its entry is skipped, and
    # the port's record drops out with its radio table cleared.
    mark = lan.answer("br-lan", mdb)
    assert "Can't Find ifName for\tiif:%d" % g5 in lan.vorlind.stderr
    msgs = wlan_messages(lan.sim, mark)
    assert [(m.flags, m.len) for m in msgs] == [(g5 & 0xFFFF, 16)]


def test_an_index_no_link_has_is_skipped_until_the_link_exists(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    unseen = 4242
    mdb = [mdb_entry(GROUP, unseen, MAC_2G), mdb_entry(GROUP, lan.ifindex("eth1"), MAC_SW)]

    mark = lan.answer("br-lan", mdb)
    assert "Can't Find ifName for\tiif:%d" % unseen in lan.vorlind.stderr
    assert lan.switch.entries() == {Entry("*", GROUP, 0x02, 1)}
    assert wlan_messages(lan.sim, mark) == []

    # A miss is not remembered: once a link has that index it is found.
    lan.ns.ip("link", "add", "kev9", "index", unseen, "type", "veth", "peer", "name", "kev9p")
    lan.answer("br-lan", mdb)
    err = lan.vorlind.stderr
    assert "device found:kev9" in err
    assert "Alloc New IF Table for kev9 type:0" in err
