"""Real IGMP and MLD joins, end to end: hosts in their own namespaces join
groups through veth ports of br-lan; the kernel bridge's snooping learns them,
the simulated snooper follows the kernel's MDB, and vorlind programs the
simulated switch and radios. A leave takes it away again."""
import ipaddress
import socket
import struct

import pytest

from conftest import Lan, wlan_messages
from testbed.peers.kernel_mdb import KernelMdb
from testbed.peers.lanhost import LanHost
from testbed.peers.snooper import MSG_SET_FLOOD_TABLE
from testbed.peers.switch_driver import REQ_GROUP_CLEAR, Entry
from testbed.core.waits import wait_until

GROUP4 = "239.5.5.5"
GROUP6 = "ff0e::5:5"

def Host(lan, port, address, ipv6=False):
    """A host in its own namespace behind one br-lan port."""
    host = LanHost(port, address, ipv6)
    try:
        return host.connect(lan.ns)
    except BaseException:
        host.close()
        raise


def eventually(check, what, timeout=10.0):
    return wait_until(check, timeout, what)


def table_groups(payload):
    """{group: [listener MACs]} of a 9604-byte interface table."""
    count = struct.unpack_from("=I", payload)[0]
    out = {}
    for i in range(count):
        g = payload[4 + 600 * i:4 + 600 * (i + 1)]
        ipv4 = struct.unpack_from("=I", g)[0] == socket.htons(0x0800)
        addr = ipaddress.IPv4Address(g[4:8]) if ipv4 else ipaddress.IPv6Address(g[4:20])
        nodes = struct.unpack_from("=I", g, 20)[0]
        out[str(addr)] = [":".join("%02x" % b for b in g[24 + 72 * n:30 + 72 * n]) for n in range(nodes)]
    return out


def last_table(lan, port):
    """The newest table sent to a radio port: its groups, or None for a clear."""
    index = lan.ifindex(port)
    msgs = [m for m in wlan_messages(lan.sim) if m.flags == index]
    if not msgs:
        return {}
    return table_groups(msgs[-1].payload) if msgs[-1].payload else None


@pytest.fixture
def hosts(tb):
    lan = Lan(tb)
    made = []
    try:
        made.append(Host(lan, "eth1", "192.168.50.11/24"))
        made.append(Host(lan, "kev0", "192.168.50.12/24"))
        made.append(Host(lan, "kev1", "192.168.50.13/24", ipv6=True))
        with KernelMdb(lan.snooper, lan.ns) as follower:
            lan.follower = follower
            yield lan, made
    finally:
        for h in made:
            h.close()


def test_joins_and_leaves_travel_to_the_switch_and_radios(hosts):
    lan, (wired, radio2g, radio5g) = hosts
    lan.switch.set_ports(wired.mac, 0x02)
    lan.start()

    j_wired = wired.join(GROUP4)
    j_2g = radio2g.join(GROUP4)
    j_5g = radio5g.join(GROUP6)

    eventually(lambda: Entry("*", GROUP4, 0x02, 1) in lan.switch.entries(), "IGMP join at the switch")
    eventually(lambda: (last_table(lan, "kev0") or {}).get(GROUP4) == [radio2g.mac], "IGMP join at 2.4 GHz")
    eventually(lambda: (last_table(lan, "kev1") or {}).get(GROUP6) == [radio5g.mac], "MLD join at 5 GHz")
    ports4 = sorted([lan.ifindex("eth1"), lan.ifindex("kev0")])
    eventually(lambda: sorted(dict(lan.snooper.flood.get("br-lan", [])).get(GROUP4, [])) == ports4,
               "flood table of %s" % GROUP4)
    assert lan.follower.events, "no MDB-updated event came from the kernel's notifications"

    # Leaves: the switch entry is cleared, the 2.4 GHz port is cleared, the
    # 5 GHz port keeps its other groups without the one that was left.
    wired.leave(j_wired)
    eventually(lambda: not any(e.group == GROUP4 for e in lan.switch.entries()), "IGMP leave at the switch")
    assert any(code == REQ_GROUP_CLEAR and e.group == GROUP4 for code, e in lan.switch.group_requests())
    radio2g.leave(j_2g)
    eventually(lambda: last_table(lan, "kev0") is None, "IGMP leave at 2.4 GHz")
    radio5g.leave(j_5g)
    eventually(lambda: GROUP6 not in (last_table(lan, "kev1") or {}), "MLD leave at 5 GHz")
    eventually(lambda: GROUP4 not in dict(lan.snooper.flood.get("br-lan", [])), "flood table after the leaves")
    assert lan.snooper.requests(MSG_SET_FLOOD_TABLE, "br-lan")
