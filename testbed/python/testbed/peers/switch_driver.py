"""The Ethernet switch driver behind "/dev/switch_trov", scripted by a test.

Install it on a simulator with ``SwitchDriver(sim)``. It answers every
request on the device (the 12-word request; records its words point at are
copied in by the preload) and keeps what a switch keeps:

- address look-ups (306): the port map the test gave for the MAC with
  ``set_ports(mac, port_map)`` (0 for an unknown MAC), written into the
  look-up record;
- group entries: a set (624) adds or replaces the entry of its (source,
  group), a clear (625) removes it; ``entries()`` is what the switch holds;
- everything else succeeds with result 0 and is only logged.

Failures: ``fail(code, result=1, count=1)`` makes the next ``count`` requests
of ``code`` answer ``result`` (count None: every one); ``cannot_open()``
makes opening the device fail (ENOENT by default).

Group entries decode to ``Entry(source, group, port_map, vlan)`` with
addresses as text and "*" for the any-source entry.
"""
import collections
import errno
import ipaddress
import struct
import threading

from . import switch_layout as layout

DEVICE = "/dev/switch_trov"
IOCTL_CMD = 0x89F0

# Request codes and record layouts as vorlind has them (switch_layout.py).
REQ_FDB_QUERY = layout.code("FDB_QUERY")
REQ_ACL_LIST_ADD = layout.code("ACL_LIST_ADD")
REQ_ACL_RULE_ADD = layout.code("ACL_RULE_ADD")
REQ_ACL_LIST_BIND = layout.code("ACL_LIST_BIND")
REQ_ACL_ENABLE = layout.code("ACL_ENABLE")
REQ_CPU_PORT = layout.code("CPU_PORT")
REQ_GROUP_SET = layout.code("GROUP_SET")
REQ_GROUP_CLEAR = layout.code("GROUP_CLEAR")
REQ_GROUP_TABLE = layout.code("GROUP_TABLE")

# Word of the request holding each record's address.
RECORD_WORD = {REQ_FDB_QUERY: 3, REQ_ACL_RULE_ADD: 6, REQ_GROUP_SET: 3, REQ_GROUP_CLEAR: 3,
               REQ_GROUP_TABLE: 3}

FDB_QUERY = struct.Struct("=6sH8sI40s")       # mac vlan - portMap -
assert FDB_QUERY.size == layout.size("SwitchFdbQuery")
FDB_PORT_MAP = layout.offset("SwitchFdbQuery", "portMap")
GROUP_ENTRY = struct.Struct("=I4II4III")       # srcType src groupType group portMap vlan
assert GROUP_ENTRY.size == layout.size("SwitchGroupEntry")
GROUP_KEY_LEN = layout.offset("SwitchGroupEntry", "portMap")   # what tells one (source, group) from another
ACL_RULE_SIZE = layout.size("SwitchAclRule")
GROUP_TABLE_SIZE = layout.size("SwitchGroupTable")

Entry = collections.namedtuple("Entry", "source group port_map vlan")


def _addr_text(family, words):
    raw = b"".join(struct.pack(">I", w) for w in words)
    if family == 0:
        return str(ipaddress.IPv4Address(raw[:4]))
    return str(ipaddress.IPv6Address(raw))


def decode_entry(rec):
    """A 48-byte group entry as an Entry."""
    v = GROUP_ENTRY.unpack(rec[:GROUP_ENTRY.size])
    src_type, src, group_type, grp, port_map, vlan = v[0], v[1:5], v[5], v[6:10], v[10], v[11]
    source = "*" if not any(src) else _addr_text(src_type, src)
    return Entry(source, _addr_text(group_type, grp), port_map, vlan)


def decode_rule(rec):
    """The bytes of a 284-byte rule record the daemon sets."""
    def at(field):
        return layout.offset("SwitchAclRule", field)

    rule_type, fields = struct.unpack_from("=II", rec)
    (action,) = struct.unpack_from("=I", rec, at("action"))
    (port_map,) = struct.unpack_from("=I", rec, at("portMap"))
    return {"type": rule_type, "fields": fields, "ip_proto": rec[at("ipProtocol")],
            "ip_proto_mask": rec[at("ipProtocolMask")], "icmp6_type": rec[at("icmp6Type")],
            "icmp6_type_mask": rec[at("icmp6TypeMask")], "action": action, "port_map": port_map}


def _mac_text(b):
    return ":".join("%02x" % x for x in b)


class SwitchDriver:
    def __init__(self, sim):
        self.sim = sim
        self.lock = threading.RLock()
        self.ports = {}                 # MAC text (lower case) -> port map
        self.failures = {}              # code -> [result, remaining count or None]
        self.held = {}                  # 40-byte key -> entry bytes, in set order
        self.lookups = []               # (MAC text, vlan) of every look-up
        sim.on_switch(self._on_request)

    # -- scripting
    def set_ports(self, mac, port_map):
        with self.lock:
            self.ports[mac.lower()] = port_map

    def fail(self, code, result=1, count=1):
        with self.lock:
            self.failures[code] = [result, count]

    def cannot_open(self, err=errno.ENOENT):
        self.sim.switch_open_errno = err

    # -- what the switch holds and what it was asked
    def entries(self):
        """The group entries the switch holds, as a set of Entry."""
        with self.lock:
            return {decode_entry(e) for e in self.held.values()}

    def requests(self, code=None, start=0):
        """Switch requests from log index `start`, optionally of one code."""
        return [r for r in self.sim.log[start:]
                if r.kind == "switch" and (code is None or r.words[0] == code)]

    def codes(self, start=0):
        return [r.words[0] for r in self.requests(start=start)]

    def group_requests(self, start=0):
        """[(code, Entry)] of every set and clear, in order."""
        return [(r.words[0], decode_entry(r.records[3])) for r in self.requests(start=start)
                if r.words[0] in (REQ_GROUP_SET, REQ_GROUP_CLEAR) and 3 in r.records]

    def mark(self):
        return len(self.sim.log)

    # -- serving
    def _result_for(self, code):
        f = self.failures.get(code)
        if not f:
            return 0
        result, left = f
        if left is not None:
            if left <= 0:
                return 0
            f[1] = left - 1
        return result

    def _on_request(self, call):
        code = call.words[0]
        with self.lock:
            result = self._result_for(code)
            if code == REQ_FDB_QUERY and 3 in call.records:
                mac, vlan, _, _, _ = FDB_QUERY.unpack(call.records[3][:FDB_QUERY.size])
                self.lookups.append((_mac_text(mac), vlan))
                port_map = self.ports.get(_mac_text(mac), 0) if result == 0 else 0
                rec = bytearray(call.records[3][:FDB_QUERY.size])
                struct.pack_into("=I", rec, FDB_PORT_MAP, port_map)
                call.set_record(3, bytes(rec))
            elif code in (REQ_GROUP_SET, REQ_GROUP_CLEAR) and 3 in call.records and result == 0:
                rec = call.records[3][:GROUP_ENTRY.size]
                key = rec[:GROUP_KEY_LEN]
                if code == REQ_GROUP_SET:
                    self.held.pop(key, None)
                    self.held[key] = rec
                else:
                    self.held.pop(key, None)
            call.set_result(result)
