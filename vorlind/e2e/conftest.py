"""Shared set-up of vorlind's end-to-end tests.

A `lan` is a namespace with the bridge br-lan and three veth ports: eth1 (a
switch port), kev0 (a 2.4 GHz radio) and kev1 (a 5 GHz radio); the far ends
are eth1p, kev0p and kev1p. The snooper, the switch driver and the radios'
wireless answers are simulated; vorlind runs in the foreground with its
configuration file at /etc/vorlind.conf.
"""
import ipaddress
import struct

import pytest

from testbed.core import paths
from testbed.core.fixtures import *  # noqa: F401,F403  (the tb fixture)
from testbed.peers.fixtures import *  # noqa: F401,F403  (the ovsdb fixture)
from testbed.peers.snooper import (MSG_GET_MDB,
                                   Snooper, group, sources_area)
from testbed.peers.switch_driver import SwitchDriver
from testbed.peers.wlan_driver import WlanDriver

VORLIND = paths.build_path("vorlind", "vorlind")
CONF = "/etc/vorlind.conf"

WLAN_PROTO = 31
WLAN_MSG_FORWARD_TABLE = 7
IF_TABLE_SIZE = 9604

# Log levels that make the updaters' trace visible on standard error.
DBG_LEVELS = "mcManager=2,switchWrapper=3,mcEswitch=3,mcWlan2g=2,mcWlan5g=2,netd=2"


# ----------------------------------------------------------------- radios
class WlanMessage:
    """A datagram vorlind sent to the WLAN driver."""

    def __init__(self, req):
        self.req = req
        self.data = req.data
        self.len, self.type, self.flags, self.seq, self.pid = struct.unpack_from("=IHHII", req.data)
        self.payload = req.data[16:]
        self.dst_port = req.dst_port


def wlan_messages(sim, start=0):
    return [WlanMessage(r) for r in sim.log[start:]
            if r.kind == "send" and r.proto == WLAN_PROTO and len(r.data) >= 16]


def if_table(nodes):
    """The 9604-byte interface table of one port, built in MDB order from
    (group, mac, mode, sources) tuples, one per node."""
    groups = []
    for grp, mac, mode, sources in nodes:
        g = group(grp)
        for entry in groups:
            if entry[0] == g:
                entry[1].append((mac, mode, sources))
                break
        else:
            groups.append((g, [(mac, mode, sources)]))
    out = struct.pack("=I", len(groups))
    for g, members in groups:
        body = b""
        for mac, mode, sources in members:
            body += bytes(int(x, 16) for x in mac.split(":")) + bytes([mode, len(sources)]) + sources_area(sources)
        out += g + struct.pack("=I", len(members)) + body.ljust(8 * 72, b"\0")
    return out.ljust(IF_TABLE_SIZE, b"\0")


# ------------------------------------------------------------ the network
class Lan:
    """One namespace, its simulated platform and a vorlind to start."""

    def __init__(self, tb, conf_extra="", ifindex=None, wlan=True):
        self.tb = tb
        self.ns = tb.netns
        self.sim = tb.sim
        self.snooper = Snooper(tb.sim)
        self.switch = SwitchDriver(tb.sim)
        self.radios = WlanDriver(tb.sim, tb.view)
        self.ns.add_bridge("br-lan")
        ifindex = ifindex or {}
        for port in ("eth1", "kev0", "kev1"):
            if port in ifindex:
                self.ns.ip("link", "add", port, "index", ifindex[port], "type", "veth", "peer", "name", port + "p")
                self.ns.ip("link", "set", port, "master", "br-lan")
                self.ns.up(port)
                self.ns.up(port + "p")
            else:
                self.ns.add_veth(port, port + "p", master="br-lan")
        if wlan:
            self.radios.add("kev0", phy="phy0", mhz=2412)
            self.radios.add("kev1", phy="phy1", mhz=5180)
        tb.view.file(CONF, "[INTERFACE]\nSwitchDevice=eth1\nWifiDevice=kev0,kev1\n" + conf_extra)
        self.vorlind = None

    def ifindex(self, name):
        return self.ns.ifindex(name)

    def mac(self, name):
        return self.ns.run(["cat", "/sys/class/net/%s/address" % name]).stdout.strip()

    def start(self, levels=DBG_LEVELS):
        """Starts vorlind and waits until its first MDB query of br-lan is answered."""
        mark = self.snooper.mark()
        self.vorlind = self.tb.start(VORLIND, "-d", "-C", CONF, env={"VORLIND_DBG_LEVELS": levels})
        self.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan", timeout=10,
                                   start=mark)
        return self.vorlind

    def answer(self, bridge, entries):
        """Makes the snooper's MDB for a bridge `entries`, tells vorlind it
        changed and waits until vorlind has handled the answer; returns the
        log position from before the event."""
        mark = self.snooper.mark()
        self.snooper.set_mdb(bridge, entries)
        assert self.snooper.push_mdb_updated(bridge)
        self.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == bridge, start=mark)
        self.settle()
        return mark

    def settle(self):
        """Returns once vorlind has handled everything sent to it so far."""
        self.snooper.settle()

    def wait_stderr(self, text, timeout=5.0):
        return self.vorlind.wait_output(text, timeout=timeout, stream="stderr")


@pytest.fixture
def lan(tb):
    return Lan(tb)


def addr_key(text):
    """Sort key of address texts with "*" first."""
    return (0, 0) if text == "*" else (1, int(ipaddress.ip_address(text)))
