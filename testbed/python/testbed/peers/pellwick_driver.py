"""The WLAN driver's private requests as pellwick issues them, answered and
recorded. Install it with ``PellwickDriver(sim, "wlan0")``.

It keeps what the driver keeps for the interface: the MAC access-control mode
(``acl_mode``: 2 deny, set by parameter 17), the deny list (``deny``, a set
of MAC texts), the stations the driver holds authorized (``authorized``) and
the associated stations (``associated``, a list of MAC texts in the driver's
order, which the test controls and the station-information request reports).
Every request is appended to ``ops`` as a tuple, in order:

- ("acl", value) for set-parameter 17 (2 deny mode, 3 flush);
- ("addmac", mac) and ("delmac", mac) for the deny-list requests;
- ("kick", mac), ("authorize", mac), ("unauthorize", mac) for station
  management (operations 2, 4, 5), with ("mlme", op, mac) for any other;
- ("stainfo",) for the station-information request.

``ssid``, when set (bytes or text), answers the SSID request (SIOCGIWESSID);
while it is None that request fails as on a driver that reports none. It is
not recorded in ``ops``.

``fail_codes`` holds request codes to refuse (the call fails with EIO).
MAC texts are lower-case "aa:bb:cc:dd:ee:ff".
"""
import errno
import struct
import threading

SETPARAM = 0x8BE0
SETMLME = 0x8BE6
ADDMAC = 0x8BEA
DELMAC = 0x8BEC
STAINFO = 0x89F6  # device-private request 6
GIWESSID = 0x8B1B

ACL_PARAM = 17
ACL_DENY = 2
ACL_FLUSH = 3

MLME_NAMES = {2: "kick", 4: "authorize", 5: "unauthorize"}
MLME_RECORD_SIZE = 658

# Station-information entry: 16-bit length at 0, MAC at 45; the daemon reads
# an entry only while 352 bytes remain, so every entry here is that long.
STAINFO_ENTRY = 352
STAINFO_MAC_OFFSET = 45


def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


class PellwickDriver:
    def __init__(self, sim, ifname):
        self.ifname = ifname
        self.acl_mode = None
        self.deny = set()
        self.authorized = set()
        self.associated = []
        self.ops = []
        self.fail_codes = set()
        self.wrong_interface = []
        self.ssid = None
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        sim.on_ioctl([SETPARAM, SETMLME, ADDMAC, DELMAC, STAINFO, GIWESSID], self._handle)

    # -- what the test sees
    def wait_for(self, op, timeout=10.0, start=0):
        """Waits until ``op`` (a tuple) appears in ``ops`` at or after index
        ``start``; returns its index, raises AssertionError on timeout."""
        with self._changed:
            ok = self._changed.wait_for(lambda: op in self.ops[start:], timeout)
            if not ok:
                raise AssertionError("driver never saw %r; ops: %r" % (op, self.ops))
            return self.ops.index(op, start)

    def snapshot(self):
        with self._lock:
            return list(self.ops)

    def stainfo_buffer(self):
        """The station-information answer for the current associated list."""
        out = b""
        for text in self.associated:
            entry = bytearray(STAINFO_ENTRY)
            struct.pack_into("=H", entry, 0, STAINFO_ENTRY)
            entry[STAINFO_MAC_OFFSET:STAINFO_MAC_OFFSET + 6] = mac_bytes(text)
            out += bytes(entry)
        return out

    # -- requests
    def _handle(self, call):
        with self._changed:
            try:
                self._answer(call)
            finally:
                self._changed.notify_all()

    def _answer(self, call):
        if call.ifname != self.ifname:
            self.wrong_interface.append((call.code, call.ifname))
            call.fail(errno.ENODEV)
            return
        if call.code in self.fail_codes:
            call.fail(errno.EIO)
            return
        if call.code == GIWESSID:
            if self.ssid is None:
                call.fail(errno.EOPNOTSUPP)
                return
            ssid = self.ssid.encode() if isinstance(self.ssid, str) else bytes(self.ssid)
            call.set_data(ssid[:call.length], len(ssid[:call.length]))
            return
        if call.code == SETPARAM:
            param, value = struct.unpack_from("=ii", call.u, 0)
            if param != ACL_PARAM:
                self.ops.append(("param", param, value))
                return
            self.ops.append(("acl", value))
            if value == ACL_DENY:
                self.acl_mode = ACL_DENY
            elif value == ACL_FLUSH:
                self.deny.clear()
        elif call.code in (ADDMAC, DELMAC):
            family, = struct.unpack_from("=H", call.u, 0)
            mac = mac_text(call.u[2:8])
            if family != 1:
                call.fail(errno.EINVAL)
                return
            if call.code == ADDMAC:
                self.ops.append(("addmac", mac))
                self.deny.add(mac)
            else:
                self.ops.append(("delmac", mac))
                self.deny.discard(mac)
        elif call.code == SETMLME:
            record = call.data
            if record is None or call.length != MLME_RECORD_SIZE or len(record) != MLME_RECORD_SIZE:
                call.fail(errno.EINVAL)
                return
            op = record[0]
            mac = mac_text(record[6:12])
            name = MLME_NAMES.get(op)
            self.ops.append((name, mac) if name else ("mlme", op, mac))
            if op == 4:
                self.authorized.add(mac)
            elif op == 5:
                self.authorized.discard(mac)
        elif call.code == STAINFO:
            self.ops.append(("stainfo",))
            data = self.stainfo_buffer()[:call.length]
            call.set_data(data)
