"""vorlind's hardware forwarding end to end: MDB answers from the simulated
snooper reach the simulated switch and radios, byte for byte."""
import struct

import pytest

from conftest import (IF_TABLE_SIZE, WLAN_MSG_FORWARD_TABLE, Lan, if_table, wlan_messages)
from testbed.peers.snooper import FILTER_EXCLUDE, FILTER_INCLUDE, FILTER_NONE, mdb_entry
from testbed.peers.switch_driver import (REQ_ACL_ENABLE, REQ_ACL_LIST_ADD, REQ_ACL_LIST_BIND, REQ_ACL_RULE_ADD,
                                         REQ_CPU_PORT, REQ_FDB_QUERY, REQ_GROUP_CLEAR, REQ_GROUP_SET,
                                         REQ_GROUP_TABLE, Entry, decode_rule)

MAC_SW = "02:00:00:00:01:01"     # listener behind the switch port
MAC_SW2 = "02:00:00:00:01:02"
MAC_2G = "02:00:00:00:02:01"     # station on the 2.4 GHz radio
MAC_5G = "02:00:00:00:05:01"     # station on the 5 GHz radio

SETUP_CODES = ([REQ_CPU_PORT, REQ_ACL_LIST_ADD, REQ_ACL_RULE_ADD] + [REQ_ACL_LIST_BIND] * 4
               + [REQ_ACL_LIST_ADD] + [REQ_ACL_RULE_ADD] * 4 + [REQ_ACL_LIST_BIND] * 4
               + [REQ_ACL_ENABLE, REQ_GROUP_TABLE])


def three_port_mdb(lan):
    sw, g2, g5 = lan.ifindex("eth1"), lan.ifindex("kev0"), lan.ifindex("kev1")
    return [
        mdb_entry("239.1.1.1", sw, MAC_SW),
        mdb_entry("239.1.1.2", sw, MAC_SW, FILTER_INCLUDE, ["10.0.0.1", "10.0.0.2"]),
        mdb_entry("ff0e::10", sw, MAC_SW2, FILTER_EXCLUDE, ["2001:db8::1"]),
        mdb_entry("239.1.1.1", g2, MAC_2G),
        mdb_entry("239.2.2.2", g5, MAC_5G, FILTER_INCLUDE, ["10.9.9.9"]),
    ]


def wait_wlan(lan, count, start):
    lan.sim.wait_for(lambda r: len(wlan_messages(lan.sim, start)) >= count, start=start)
    lan.settle()
    return wlan_messages(lan.sim, start)


def test_one_answer_reaches_the_switch_and_both_radios(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.switch.set_ports(MAC_SW2, 0x08)
    vorlind = lan.start()
    pid = lan.snooper.event_pid
    assert pid == vorlind.pid

    mark = lan.answer("br-lan", three_port_mdb(lan))
    msgs = wait_wlan(lan, 2, mark)

    # Switch: the one-time set-up, then one look-up per node and the entries.
    codes = lan.switch.codes(mark)
    assert codes[:len(SETUP_CODES)] == SETUP_CODES
    setup = lan.switch.requests(start=mark)[:len(SETUP_CODES)]
    assert all(r.words[2] == 0 for r in setup), "device id"
    assert setup[0].words[3] == 0x40, "CPU-port bitmap of port 6"
    assert [r.words[3] for r in setup if r.words[0] == REQ_ACL_LIST_ADD] == [10, 20]
    assert [r.words[3:7] for r in setup if r.words[0] == REQ_ACL_LIST_BIND] == (
        [[10, 0, 0, p] for p in (1, 2, 3, 4)] + [[20, 0, 0, p] for p in (1, 2, 3, 4)])
    rules = [(r.words[3], r.words[4], r.words[5], decode_rule(r.records[6]))
             for r in setup if r.words[0] == REQ_ACL_RULE_ADD]
    assert [(l, n, c) for l, n, c, _ in rules] == [(10, 0, 1), (20, 0, 1), (20, 1, 1), (20, 2, 1), (20, 3, 1)]
    igmp = rules[0][3]
    assert (igmp["type"], igmp["fields"], igmp["ip_proto"], igmp["ip_proto_mask"]) == (1, 0x800, 2, 0xFF)
    assert [r[3]["icmp6_type"] for r in rules[1:]] == [130, 131, 132, 143]
    assert all(r[3]["type"] == 2 and r[3]["fields"] == 0x20000 and r[3]["icmp6_type_mask"] == 0xFF
               for r in rules[1:])
    assert all(r[3]["action"] == 4 and r[3]["port_map"] == 0x40 for r in rules)
    assert setup[-2].words[3] == 1, "rule processing switched on"

    assert [(m, v) for m, v in lan.switch.lookups] == [(MAC_SW, 1), (MAC_SW, 1), (MAC_SW2, 1)]
    assert lan.switch.entries() == {
        Entry("*", "239.1.1.1", 0x02, 1),
        Entry("10.0.0.1", "239.1.1.2", 0x02, 1),
        Entry("10.0.0.2", "239.1.1.2", 0x02, 1),
        Entry("*", "ff0e::10", 0x08, 1),
        Entry("2001:db8::1", "ff0e::10", 0, 1),
    }
    assert all(code == REQ_GROUP_SET for code, _ in lan.switch.group_requests(mark))

    # Radios: one type-7 message each, the whole table, the port in the flags.
    by_port = {m.flags: m for m in msgs}
    assert sorted(by_port) == sorted([lan.ifindex("kev0"), lan.ifindex("kev1")])
    for m in msgs:
        assert (m.len, m.type, m.seq, m.pid, len(m.data)) == (16 + IF_TABLE_SIZE, WLAN_MSG_FORWARD_TABLE, 0, pid,
                                                              16 + IF_TABLE_SIZE)
        assert m.dst_port == 0
    assert by_port[lan.ifindex("kev0")].payload == if_table([("239.1.1.1", MAC_2G, FILTER_NONE, [])])
    assert by_port[lan.ifindex("kev1")].payload == if_table([("239.2.2.2", MAC_5G, FILTER_INCLUDE, ["10.9.9.9"])])
    # The radios' socket is released after every update.
    def released():
        return [r for r in lan.sim.log[mark:] if r.kind == "close" and r.proto == 31]
    lan.sim.wait_for(lambda r: len(released()) >= 2, start=mark)
    closes = released()
    assert len(closes) == 2

    # The same answer again changes nothing anywhere.
    again = lan.answer("br-lan", three_port_mdb(lan))
    lan.settle()
    assert lan.switch.requests(start=again) == []
    assert wlan_messages(lan.sim, again) == []

    # An empty answer clears all three ports.
    empty = lan.answer("br-lan", [])
    msgs = wait_wlan(lan, 2, empty)
    assert lan.switch.entries() == set()
    assert [code for code, _ in lan.switch.group_requests(empty)] == [REQ_GROUP_CLEAR] * 5
    assert REQ_GROUP_SET not in lan.switch.codes(empty)
    assert sorted(m.flags for m in msgs) == sorted([lan.ifindex("kev0"), lan.ifindex("kev1")])
    for m in msgs:
        assert (m.len, m.type, m.pid, len(m.data)) == (16, WLAN_MSG_FORWARD_TABLE, pid, 16)


def test_a_node_on_new_ports_is_cleared_before_it_is_set(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    sw = lan.ifindex("eth1")
    lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW)])
    lan.settle()
    assert lan.switch.entries() == {Entry("*", "239.1.1.1", 0x02, 1)}

    # The listener moved to another switch port; a second listener joining
    # makes the table change, so the first one is looked up again.
    lan.switch.set_ports(MAC_SW, 0x10)
    lan.switch.set_ports(MAC_SW2, 0x04)
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW), mdb_entry("239.1.1.9", sw, MAC_SW2)])
    lan.settle()
    assert lan.switch.group_requests(mark) == [
        (REQ_GROUP_CLEAR, Entry("*", "239.1.1.1", 0x02, 1)),
        (REQ_GROUP_SET, Entry("*", "239.1.1.1", 0x10, 1)),
        (REQ_GROUP_SET, Entry("*", "239.1.1.9", 0x04, 1)),
    ]
    assert lan.switch.entries() == {Entry("*", "239.1.1.1", 0x10, 1), Entry("*", "239.1.1.9", 0x04, 1)}


def test_a_failed_set_ends_the_update_and_leaves_nothing_stale(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    sw = lan.ifindex("eth1")
    lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW)])
    lan.settle()

    lan.switch.fail(REQ_GROUP_SET, result=3)
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW), mdb_entry("239.1.1.2", sw, MAC_SW),
                                 mdb_entry("239.1.1.3", sw, MAC_SW)])
    lan.wait_stderr("Set ACL rule failed")
    lan.settle()
    # The first set failed, so the third group was never tried.
    assert lan.switch.group_requests(mark) == [(REQ_GROUP_SET, Entry("*", "239.1.1.2", 0x02, 1))]
    assert "Failed to update interface eth1 forwarding table" in lan.vorlind.stderr

    # The next change reprograms from what the switch really holds: the
    # entry that stayed programmed is cleared once the table drops it.
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.7", sw, MAC_SW)])
    lan.settle()
    assert lan.switch.group_requests(mark) == [
        (REQ_GROUP_CLEAR, Entry("*", "239.1.1.1", 0x02, 1)),
        (REQ_GROUP_SET, Entry("*", "239.1.1.7", 0x02, 1)),
    ]
    assert lan.switch.entries() == {Entry("*", "239.1.1.7", 0x02, 1)}


def test_a_failed_clear_ends_the_update(tb):
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    sw = lan.ifindex("eth1")
    lan.answer("br-lan", [mdb_entry("239.1.1.1", sw, MAC_SW), mdb_entry("239.1.1.2", sw, MAC_SW)])
    lan.settle()

    lan.switch.fail(REQ_GROUP_CLEAR)
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.3", sw, MAC_SW)])
    lan.wait_stderr("Clear ACL rule failed")
    lan.settle()
    assert [code for code, _ in lan.switch.group_requests(mark)] == [REQ_GROUP_CLEAR]
    assert lan.switch.entries() == {Entry("*", "239.1.1.1", 0x02, 1), Entry("*", "239.1.1.2", 0x02, 1)}


def test_a_switch_that_cannot_be_opened(tb):
    lan = Lan(tb)
    lan.switch.cannot_open()
    lan.start()
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", lan.ifindex("eth1"), MAC_SW),
                                 mdb_entry("239.1.1.1", lan.ifindex("kev0"), MAC_2G)])
    lan.wait_stderr("Failed to update ESWICH multicast forwarding table")
    msgs = wait_wlan(lan, 1, mark)
    err = lan.vorlind.stderr
    assert "Can't Open Switch's IO" in err
    assert "IOCTL interface is not opened" in err
    assert lan.switch.requests() == []
    # The radios do not depend on the switch.
    assert [m.flags for m in msgs] == [lan.ifindex("kev0")]


def test_an_interface_index_above_65535_is_sent_as_its_low_16_bits(tb):
    lan = Lan(tb, ifindex={"kev0": 70000, "kev1": 65536 + 300})
    lan.start()
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", 70000, MAC_2G),
                                 mdb_entry("239.1.1.1", 65536 + 300, MAC_5G)])
    msgs = wait_wlan(lan, 2, mark)
    assert sorted(m.flags for m in msgs) == sorted([70000 & 0xFFFF, 300])
    assert all(struct.unpack_from("=H", m.data, 6)[0] == m.flags for m in msgs)


@pytest.mark.parametrize("conf, device, vid, bitmap, root", [
    ("SwitchLanVid=5\nSwitchCpuPort=3\nSwitchDeviceId=2\n", 2, 5, 0x08, 3),
    ("SwitchCpuPort=32\n", 0, 1, 0, 32),
    ("SwitchCpuPort=0x5\nSwitchLanVid=vlan9\n", 0, 0, 0x01, 0),
])
def test_switch_settings_come_from_the_profile(tb, conf, device, vid, bitmap, root):
    lan = Lan(tb, conf_extra=conf)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    mark = lan.answer("br-lan", [mdb_entry("239.1.1.1", lan.ifindex("eth1"), MAC_SW)])
    lan.wait_stderr("Successfully updated ESWITCH Multicast forwarding table")
    lan.settle()
    reqs = lan.switch.requests(start=mark)
    assert reqs and all(r.words[2] == device for r in reqs)
    assert reqs[0].words[:4:3] == [REQ_CPU_PORT, bitmap]
    rules = [decode_rule(r.records[6]) for r in reqs if r.words[0] == REQ_ACL_RULE_ADD]
    assert [r["port_map"] for r in rules] == [bitmap] * 5
    assert lan.switch.lookups == [(MAC_SW, vid)]
    assert lan.switch.entries() == {Entry("*", "239.1.1.1", 0x02, vid)}
    assert "RootPort:%d" % root in lan.vorlind.stderr
