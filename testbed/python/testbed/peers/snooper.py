"""The bridge's multicast snooper on netlink protocol 23, scripted by a test.

Install it on a simulator with ``Snooper(sim)``. It decodes every request the
program sends, keeps what a snooper keeps (the registered event pid, which
bridges are enabled, the last flood and encapsulation table set per bridge)
and answers:

- enable/disable (type 0) and pid registration (type 15): synchronously, to
  the socket the request came from, with ``status[type]`` (default success);
- table sets (types 13, 14): to the request's ``nlmsg_pid`` with the same type;
- MDB queries (type 17): to ``nlmsg_pid`` with the bridge's entries from
  ``set_mdb`` (or ``mdb_provider``), or ``MC_STATUS_BUFFER_OVERFLOW`` with
  ``bytesNeeded`` when they do not fit the room the query offered.

A type in ``silent`` gets no answer at all (the program's 2000 ms wait can be
seen). ``script(type, data)`` queues a raw answer for the next request of a
type, for malformed or unusual answers. ``push_mdb_updated(bridge)`` sends the
MDB-updated event to the registered pid, ``push_raw(data)`` anything else.
``settle()`` returns once the program has handled everything pushed so far.

Source addresses in an MDB entry sit one per 16-byte slot, an IPv4 address in
the slot's first 4 bytes (the layout the daemon is built for).
"""
import collections
import ipaddress
import socket
import struct
import threading

from ..core.waits import settle

PROTO = 23
SYNC_PORT_OFFSET = 1 << 24

MSG_SNOOPER_ENABLE = 0
MSG_SET_ENCAP_TABLE = 13
MSG_SET_FLOOD_TABLE = 14
MSG_SET_EVENT_PID = 15
MSG_GET_MDB = 17
EVENT_MDB_UPDATED = 100

STATUS_SUCCESS = 0
STATUS_NOT_SUPPORTED = 1
STATUS_RESOURCES = 2
STATUS_INVALID_PARAMETER = 3
STATUS_BUFFER_OVERFLOW = 4
STATUS_FAILURE = 5
STATUS_NOT_FOUND = 6

# nlmsg_len type flags seq pid | bridgeName bufLen reserved status returned needed
HEADER = struct.Struct("=IHHII16sIIIII")
assert HEADER.size == 52

MDB_ENTRY_SIZE = 104
FLOOD_ENTRY_SIZE = 88
ENCAP_ENTRY_SIZE = 2296

FILTER_NONE, FILTER_INCLUDE, FILTER_EXCLUDE = 0, 1, 2

# A bridge no test creates: its MDB-updated event serves only as a barrier.
PROBE_BRIDGE = "br-probe"


def _cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


class Message:
    """One decoded protocol-23 datagram."""

    def __init__(self, data, port_id=None, pid=None):
        if len(data) < HEADER.size:
            raise ValueError("protocol-23 message of %d bytes" % len(data))
        (self.len, self.type, self.flags, self.seq, self.nl_pid, name, self.buf_len, self.reserved,
         self.status, self.bytes_returned, self.bytes_needed) = HEADER.unpack_from(data)
        self.bridge = _cstr(name)
        self.bridge_raw = name
        self.payload = bytes(data[HEADER.size:])
        self.data = bytes(data)
        self.port_id = port_id   # port id of the socket it was sent from
        self.pid = pid           # process that sent it

    def u32(self):
        """The payload as one 32-bit value (enable flag, process id)."""
        return struct.unpack_from("=I", self.payload)[0]

    def __repr__(self):
        return "<snooper msg type=%d bridge=%r len=%d bufLen=%d pid=%d>" % (
            self.type, self.bridge, self.len, self.buf_len, self.nl_pid)


def header(msg_type, bridge="", buf_len=0, status=0, returned=0, needed=0, nl_pid=0, length=None):
    """A 52-byte header; nlmsg_len is 52 + buf_len unless given."""
    if length is None:
        length = HEADER.size + buf_len
    return HEADER.pack(length, msg_type, 0, 0, nl_pid, bridge.encode().ljust(16, b"\0")[:16], buf_len, 0,
                       status, returned, needed)


# ---------------------------------------------------------------- records
def group(addr):
    """The 20-byte group record of an IPv4 or IPv6 address text."""
    ip = ipaddress.ip_address(addr)
    if ip.version == 4:
        return struct.pack("=I", socket.htons(0x0800)) + ip.packed + bytes(12)
    return struct.pack("=I", socket.htons(0x86DD)) + ip.packed


def sources_area(addrs):
    """The 64-byte source area: one address per 16-byte slot."""
    out = b"".join(ipaddress.ip_address(a).packed.ljust(16, b"\0") for a in addrs)
    if len(out) > 64:
        raise ValueError("at most 4 sources")
    return out.ljust(64, b"\0")


def mac_bytes(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


def mdb_entry(grp, ifindex, mac, mode=FILTER_NONE, sources=(), nsrcs=None):
    """One 104-byte MDB entry. nsrcs defaults to the number of sources."""
    if nsrcs is None:
        nsrcs = len(sources)
    return (group(grp) + struct.pack("=II", ifindex, nsrcs) + sources_area(sources) + bytes(4)
            + bytes([mode, 0]) + mac_bytes(mac))


def flood_entries(payload):
    """Decodes flood-table entries: [(group text, [ifindex...])...]."""
    out = []
    for off in range(0, len(payload) - FLOOD_ENTRY_SIZE + 1, FLOOD_ENTRY_SIZE):
        e = payload[off:off + FLOOD_ENTRY_SIZE]
        count = struct.unpack_from("=I", e, 20)[0]
        ports = list(struct.unpack_from("=16I", e, 24)[:count])
        out.append((group_text(e[:20]), ports))
    return out


def group_text(rec):
    proto = struct.unpack_from("=I", rec)[0]
    if proto == socket.htons(0x0800):
        return str(ipaddress.IPv4Address(rec[4:8]))
    return str(ipaddress.IPv6Address(rec[4:20]))


# ---------------------------------------------------------------- snooper
class Snooper:
    def __init__(self, sim):
        self.sim = sim
        self.lock = threading.RLock()
        self.received = []                 # every decoded request, in order
        self.status = {}                   # type -> status of answers
        self.silent = set()                # types left unanswered
        self.mdb = {}                      # bridge -> list of MDB entry bytes
        self.mdb_provider = None           # callable(bridge) -> entries, overrides mdb
        self.scripted = collections.defaultdict(collections.deque)  # type -> raw answers
        self.event_pid = None              # registered by type 15
        self.enabled = {}                  # bridge -> last enable value
        self.flood = {}                    # bridge -> last flood entries set
        self.encap = {}                    # bridge -> last encapsulation payload set
        self.answered = []                 # (port id, data) of every answer sent
        sim.on_netlink(PROTO, self._on_message)

    # -- scripting
    def set_mdb(self, bridge, entries):
        with self.lock:
            self.mdb[bridge] = list(entries)

    def script(self, msg_type, data):
        """Answers the next request of msg_type with these raw bytes instead."""
        with self.lock:
            self.scripted[msg_type].append(bytes(data))

    def push_mdb_updated(self, bridge, pid=None):
        """Sends the MDB-updated event to the registered pid (or the one given)."""
        target = self.event_pid if pid is None else pid
        if target is None:
            raise AssertionError("no event pid registered")
        return self.sim.push(PROTO, target, header(EVENT_MDB_UPDATED, bridge))

    def push_raw(self, data, pid=None):
        target = self.event_pid if pid is None else pid
        return self.sim.push(PROTO, target, data)

    # -- what arrived
    def requests(self, msg_type=None, bridge=None):
        with self.lock:
            return [m for m in self.received
                    if (msg_type is None or m.type == msg_type) and (bridge is None or m.bridge == bridge)]

    def wait(self, match, timeout=5.0, start=0):
        """Waits for a request from index `start` for which match(msg) holds."""
        def pred(r):
            return r.kind == "send" and r.proto == PROTO and len(r.data) >= HEADER.size and match(Message(r.data))
        entry = self.sim.wait_for(pred, timeout=timeout, start=start)
        return Message(entry.data, entry.port_id, entry.pid)

    def wait_answered(self, match, timeout=5.0, start=0):
        """Waits for an answer from index `start` for which match(msg) holds to
        be on its way to the program. The simulator logs a request before this
        snooper answers it, so a test that pokes the program as soon as the
        request is seen could otherwise overtake the answer."""
        def pred(r):
            return r.kind == "deliver" and r.proto == PROTO and len(r.data) >= HEADER.size and match(Message(r.data))
        entry = self.sim.wait_for(pred, timeout=timeout, start=start)
        return Message(entry.data, entry.port_id, entry.pid)

    def mark(self):
        """Position in the simulator's log, for wait(start=...)."""
        return len(self.sim.log)

    def settle(self, timeout=10.0):
        """Returns once the program has handled everything delivered to it so
        far: it reads one message at a time, so its MDB query for a bridge it
        does not know follows the handling of every earlier message."""
        def queried(r):
            return (r.kind == "send" and r.proto == PROTO and len(r.data) >= HEADER.size
                    and Message(r.data).type == MSG_GET_MDB and Message(r.data).bridge == PROBE_BRIDGE)

        def poke():
            assert self.push_mdb_updated(PROBE_BRIDGE), "the program has no event socket"
        return settle(self.sim, poke, queried, timeout)

    # -- serving
    def _answer_to(self, msg, req, data):
        if req.type in (MSG_SNOOPER_ENABLE, MSG_SET_EVENT_PID):
            msg.reply(data)
            port = msg.port_id
        else:
            # Asynchronous answers go to the port id the request names.
            self.sim.push(PROTO, req.nl_pid, data)
            port = req.nl_pid
        self.answered.append((port, data))

    def _on_message(self, msg):
        try:
            req = Message(msg.data, msg.port_id, msg.pid)
        except ValueError:
            return
        with self.lock:
            self.received.append(req)
            if req.type == MSG_SET_EVENT_PID and len(req.payload) >= 4:
                self.event_pid = req.u32()
            elif req.type == MSG_SNOOPER_ENABLE and len(req.payload) >= 4:
                self.enabled[req.bridge] = req.u32()
            elif req.type == MSG_SET_FLOOD_TABLE:
                self.flood[req.bridge] = flood_entries(req.payload)
            elif req.type == MSG_SET_ENCAP_TABLE:
                self.encap[req.bridge] = req.payload
            if req.type in self.silent:
                return
            if self.scripted[req.type]:
                self._answer_to(msg, req, self.scripted[req.type].popleft())
                return
            status = self.status.get(req.type, STATUS_SUCCESS)
            if req.type == MSG_GET_MDB:
                self._answer_to(msg, req, self._mdb_answer(req, status))
            elif req.type in (MSG_SNOOPER_ENABLE, MSG_SET_EVENT_PID):
                self._answer_to(msg, req, header(req.type, req.bridge, 4, status, nl_pid=req.nl_pid) + req.payload[:4])
            elif req.type in (MSG_SET_FLOOD_TABLE, MSG_SET_ENCAP_TABLE):
                self._answer_to(msg, req, header(req.type, req.bridge, 0, status, nl_pid=req.nl_pid))

    def _mdb_answer(self, req, status):
        if self.mdb_provider is not None:
            entries = list(self.mdb_provider(req.bridge))
        else:
            entries = list(self.mdb.get(req.bridge, []))
        payload = b"".join(entries)
        if status != STATUS_SUCCESS:
            return header(MSG_GET_MDB, req.bridge, 0, status, nl_pid=req.nl_pid)
        if len(payload) > req.buf_len:
            return header(MSG_GET_MDB, req.bridge, 0, STATUS_BUFFER_OVERFLOW, 0, len(payload), nl_pid=req.nl_pid)
        return header(MSG_GET_MDB, req.bridge, len(payload), STATUS_SUCCESS, len(payload), len(payload),
                      nl_pid=req.nl_pid) + payload
