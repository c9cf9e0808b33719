"""A snooper that follows the kernel bridge's own multicast database.

``KernelMdb(snooper, netns)`` makes a scripted ``Snooper`` behave like the
box's snooper on top of mainline bridge snooping: its MDB answers are the
kernel's entries of the bridge (read with an RTM_GETMDB dump at each query),
and every RTM_NEWMDB / RTM_DELMDB notification of a bridge on which snooping
is enabled becomes an MDB-updated event to the registered pid. So real IGMP
and MLD joins and leaves of hosts behind the bridge's ports drive the daemon.

Each kernel entry (group, port) becomes one 104-byte entry. The listener MAC
is the host's: the one given in ``macs`` for the port (port name -> MAC), else
the first learned unicast address of the bridge's forwarding database on that
port. The filter mode and sources come from the kernel where the bridge keeps
them (IGMPv3 / MLDv2 snooping): include mode with its sources, exclude mode
with its sources; an exclude mode without sources (a plain join) is reported
as no filter. Entries the bridge holds for itself (port = the bridge) are
left out, as they are not behind a port.

Call ``close()`` (or use it as a context manager) to stop following.
"""
import ipaddress
import socket
import struct
import threading

from .snooper import FILTER_EXCLUDE, FILTER_INCLUDE, FILTER_NONE, mdb_entry

NETLINK_ROUTE = 0
SOL_NETLINK = 270
NETLINK_ADD_MEMBERSHIP = 1
RTNLGRP_MDB = 26

NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
RTM_NEWLINK, RTM_GETLINK = 16, 18
RTM_NEWNEIGH, RTM_GETNEIGH = 28, 30
RTM_NEWMDB, RTM_DELMDB, RTM_GETMDB = 84, 85, 86

AF_BRIDGE = 7
IFLA_IFNAME = 3
NDA_LLADDR = 2
NUD_PERMANENT = 0x80

MDBA_MDB = 1
MDBA_MDB_ENTRY = 1
MDBA_MDB_ENTRY_INFO = 1
MDBA_MDB_EATTR_SRC_LIST = 2
MDBA_MDB_EATTR_GROUP_MODE = 3
MDBA_MDB_SRCLIST_ENTRY = 1
MDBA_MDB_SRCATTR_ADDRESS = 1
MCAST_EXCLUDE, MCAST_INCLUDE = 0, 1

NLMSGHDR = struct.Struct("=IHHII")
BR_PORT_MSG = struct.Struct("=B3xI")
BR_MDB_ENTRY = struct.Struct("=IBBH16sH2x")   # ifindex state flags vid addr proto(be)
NDMSG = struct.Struct("=BxxxiHBB")
IFINFOMSG = struct.Struct("=BxHiII")
ETH_P_IP, ETH_P_IPV6 = 0x0800, 0x86DD
MAX_SOURCES = 4


def _attrs(data, off=0, end=None):
    """(type, payload) of each attribute from off to end; stops at a bad length."""
    end = len(data) if end is None else end
    while off + 4 <= end:
        ln, typ = struct.unpack_from("=HH", data, off)
        if ln < 4 or off + ln > end:
            return
        yield typ & 0x3FFF, data[off + 4:off + ln]
        off += (ln + 3) & ~3


def _messages(data):
    off = 0
    while off + NLMSGHDR.size <= len(data):
        ln, typ, flags, seq, pid = NLMSGHDR.unpack_from(data, off)
        if ln < NLMSGHDR.size or off + ln > len(data):
            return
        yield typ, data[off + NLMSGHDR.size:off + ln]
        off += (ln + 3) & ~3


def _mac_text(b):
    return ":".join("%02x" % x for x in b)


def parse_mdb(payload):
    """Entries of one RTM_NEWMDB payload: (bridge ifindex, [dict(port, group,
    mode, sources)])."""
    _, bridge = BR_PORT_MSG.unpack_from(payload)
    out = []
    for typ, mdb in _attrs(payload, BR_PORT_MSG.size):
        if typ != MDBA_MDB:
            continue
        for typ2, ent in _attrs(mdb):
            if typ2 != MDBA_MDB_ENTRY:
                continue
            for typ3, info in _attrs(ent):
                if typ3 != MDBA_MDB_ENTRY_INFO or len(info) < BR_MDB_ENTRY.size:
                    continue
                port, _, _, _, addr, proto = BR_MDB_ENTRY.unpack_from(info)
                proto = socket.ntohs(proto)
                if proto == ETH_P_IP:
                    grp = str(ipaddress.IPv4Address(addr[:4]))
                elif proto == ETH_P_IPV6:
                    grp = str(ipaddress.IPv6Address(addr))
                else:
                    continue   # layer-2 entries have no place in the table
                mode, sources = None, []
                for typ4, val in _attrs(info, BR_MDB_ENTRY.size):
                    if typ4 == MDBA_MDB_EATTR_GROUP_MODE and val:
                        mode = val[0]
                    elif typ4 == MDBA_MDB_EATTR_SRC_LIST:
                        for typ5, src in _attrs(val):
                            if typ5 != MDBA_MDB_SRCLIST_ENTRY:
                                continue
                            for typ6, a in _attrs(src):
                                if typ6 == MDBA_MDB_SRCATTR_ADDRESS and len(a) in (4, 16):
                                    sources.append(str(ipaddress.ip_address(a)))
                out.append({"port": port, "group": grp, "mode": mode, "sources": sources})
    return bridge, out


class KernelMdb:
    def __init__(self, snooper, netns, macs=None):
        self.snooper = snooper
        self.netns = netns
        self.macs = dict(macs or {})
        self.events = []                 # bridge names of the events pushed
        self._lock = threading.Lock()
        self._seq = 0
        self._running = True
        self._dump_sock = netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
        self._dump_sock.bind((0, 0))
        self._dump_sock.settimeout(2.0)
        self._watch = netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
        self._watch.bind((0, 0))
        self._watch.setsockopt(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_MDB)
        self._watch.settimeout(0.2)
        self._thread = threading.Thread(target=self._follow, name="tb-kernel-mdb", daemon=True)
        self._thread.start()
        snooper.mdb_provider = self.entries

    # -- kernel dumps
    def _dump(self, msg_type, body):
        with self._lock:
            self._seq += 1
            seq = self._seq
            req = NLMSGHDR.pack(NLMSGHDR.size + len(body), msg_type, NLM_F_REQUEST | NLM_F_DUMP, seq, 0) + body
            self._dump_sock.send(req)
            out = []
            while True:
                data = self._dump_sock.recv(1 << 20)
                for typ, payload in _messages(data):
                    if typ == NLMSG_DONE:
                        return out
                    if typ == NLMSG_ERROR:
                        err = struct.unpack_from("=i", payload)[0]
                        if err:
                            raise OSError(-err, "netlink dump %d failed" % msg_type)
                        return out
                    out.append((typ, payload))

    def link_names(self):
        """ifindex -> name of every link in the namespace."""
        names = {}
        for typ, payload in self._dump(RTM_GETLINK, IFINFOMSG.pack(socket.AF_UNSPEC, 0, 0, 0, 0)):
            if typ != RTM_NEWLINK:
                continue
            index = IFINFOMSG.unpack_from(payload)[2]
            for a, val in _attrs(payload, IFINFOMSG.size):
                if a == IFLA_IFNAME:
                    names[index] = val.split(b"\0", 1)[0].decode()
        return names

    def learned_macs(self):
        """port ifindex -> first learned unicast MAC of the forwarding database."""
        macs = {}
        for typ, payload in self._dump(RTM_GETNEIGH, NDMSG.pack(AF_BRIDGE, 0, 0, 0, 0)):
            if typ != RTM_NEWNEIGH:
                continue
            _, index, state, _, _ = NDMSG.unpack_from(payload)
            if state & NUD_PERMANENT:
                continue
            for a, val in _attrs(payload, NDMSG.size):
                if a == NDA_LLADDR and len(val) == 6 and not val[0] & 1:
                    macs.setdefault(index, _mac_text(val))
        return macs

    def kernel_entries(self, bridge):
        """The kernel's (port name, group, mode, sources) entries of a bridge."""
        names = self.link_names()
        out = []
        for typ, payload in self._dump(RTM_GETMDB, BR_PORT_MSG.pack(AF_BRIDGE, 0)):
            # Dump answers carry the request's type, notifications RTM_NEWMDB.
            if typ not in (RTM_GETMDB, RTM_NEWMDB):
                continue
            br, entries = parse_mdb(payload)
            if names.get(br) != bridge:
                continue
            for e in entries:
                if e["port"] == br:
                    continue
                out.append(dict(e, port_name=names.get(e["port"], "")))
        return out

    def entries(self, bridge):
        """The bridge's MDB as the snooper answers it: 104-byte entries."""
        entries = self.kernel_entries(bridge)
        learned = self.learned_macs() if any(e["port_name"] not in self.macs for e in entries) else {}
        out = []
        for e in entries:
            mac = self.macs.get(e["port_name"]) or learned.get(e["port"], "00:00:00:00:00:00")
            sources = e["sources"][:MAX_SOURCES]
            if e["mode"] == MCAST_INCLUDE:
                mode = FILTER_INCLUDE
            elif e["mode"] == MCAST_EXCLUDE and sources:
                mode = FILTER_EXCLUDE
            else:
                mode = FILTER_NONE
            out.append(mdb_entry(e["group"], e["port"], mac, mode, sources, nsrcs=len(e["sources"])))
        return out

    # -- notifications
    def _follow(self):
        while self._running:
            try:
                data = self._watch.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            bridges = set()
            for typ, payload in _messages(data):
                if typ in (RTM_NEWMDB, RTM_DELMDB) and len(payload) >= BR_PORT_MSG.size:
                    bridges.add(BR_PORT_MSG.unpack_from(payload)[1])
            if not bridges:
                continue
            try:
                names = self.link_names()
            except OSError:
                continue
            for index in sorted(bridges):
                name = names.get(index)
                if name is None or self.snooper.enabled.get(name) != 1 or self.snooper.event_pid is None:
                    continue
                self.events.append(name)
                self.snooper.push_mdb_updated(name)

    def close(self):
        if not self._running:
            return
        self._running = False
        self._thread.join(2)
        self.snooper.mdb_provider = None
        self._watch.close()
        self._dump_sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
