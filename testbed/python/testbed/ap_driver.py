"""Scripted access point for quarlen: the WLAN driver's answers in both modes.

An `AccessPoint` holds radios, their VAPs and the VAPs' stations. `install()`
puts it in place for one test:
  - real interfaces in the test's namespace (ifb, or a veth whose peer is down
    for a radio that is up but not running) carry the names, hardware
    addresses and flags that the interface ioctls report;
  - the filesystem view gets the synthetic "/sys/class/net/" entries: a
    phy80211 link for radios of a cfg80211 box, a "parent" file for VAPs, and
    any extra entries a test asks for;
  - the simulator answers the driver-private ioctls (station list and
    counters, radio pointer requests, integer parameters);
  - a vendor-command server (the back end of the znq stand-ins, reached
    through ZNQ_DRIVER_SOCKET) answers the cfg80211 sub-commands.

Counter blocks carry a distinct value in every 32-bit word (object id * 10000
plus the word's offset, little-endian), plus chosen bytes where the tool reads
single bytes, so that any misplaced offset changes the output.
"""
import os
import socket
import struct
import threading

from .runner import SIM_DIR_IN_VIEW

# ioctl codes
IOCTL_RADIO_PTR = 0x89F0
IOCTL_VAP_STATS = 0x89F2
IOCTL_STA_STATS = 0x89F5
IOCTL_STA_INFO = 0x89F6
IOCTL_RADIO_STATS = 0x89FB
IOCTL_GETPARAM = 0x8BE1
IOCTL_CODES = (IOCTL_RADIO_PTR, IOCTL_VAP_STATS, IOCTL_STA_STATS, IOCTL_STA_INFO, IOCTL_RADIO_STATS,
               IOCTL_GETPARAM)

# vendor sub-commands (selector 74) and the parameter selector
SELECTOR_GENERIC = 74
SELECTOR_GETPARAM = 200
SUB_STA_LIST = 214
SUB_RADIO_STATS = 219
SUB_RADIO_PTR = 220
SUB_VAP_STATS = 223
SUB_STA_STATS = 224
SUB_VAP_SUMMARY = 326
SUB_RADIO_SUMMARY = 327

RADIO_PARAM = 0x1000

STA_INFO_LEN = 624
STA_BLOCK_LEN = 1224
VAP_BLOCK_LEN = 1580
RADIO_BLOCK0_LEN = 4512
RADIO_BUF0_LEN = 5272
RADIO_BLOCK12_LEN = 336
VAP_SUMMARY_LEN = 656
RADIO_SUMMARY_LEN = 496
CHUNK = 3072

# wire format of the znq stand-in (platform/znq/include/znq_wire.h)
WIRE_REQ = struct.Struct("=IIii16sII")
WIRE_REP = struct.Struct("=IiiII")
OP_GENERIC, OP_GETPARAM = 1, 2
LAST, INDIRECT = 1, 2


def pattern(obj_id, length):
    """A block whose every 32-bit word holds obj_id * 10000 + its offset."""
    base = obj_id * 10000
    return bytearray(struct.pack("<%dI" % (length // 4), *[(base + off) & 0xFFFFFFFF
                                                           for off in range(0, length, 4)]))


def poke(buf, off, fmt, value):
    struct.pack_into("<" + fmt, buf, off, value)


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


class Station:
    def __init__(self, mac, sid, tx_rate=6000, rx_rate=3000, rates=b"\x82\x84\x8b\x96\x0c\x12\x18\x24",
                 rate_idx=4, rssi=45, assoc_id=1, ht_cap=0x0180, vht_cap=0x0, phy_mode=22, chains=0x22,
                 mesh_chains=0x11, qam256=1, chan_width=2, reclen=STA_INFO_LEN):
        self.mac = mac
        self.sid = sid
        self.tx_rate = tx_rate
        self.rx_rate = rx_rate
        self.rates = rates
        self.rate_idx = rate_idx
        self.rssi = rssi
        self.assoc_id = assoc_id
        self.ht_cap = ht_cap
        self.vht_cap = vht_cap
        self.phy_mode = phy_mode
        self.chains = chains
        self.mesh_chains = mesh_chains
        self.qam256 = qam256
        self.chan_width = chan_width
        self.reclen = reclen
        self._block = None

    def info(self):
        """The station-info record of the station list."""
        b = bytearray(STA_INFO_LEN)
        poke(b, 0, "H", self.reclen)
        b[35] = self.rssi
        b[45:51] = mac_bytes(self.mac)
        b[52:52 + len(self.rates)] = self.rates
        b[96] = self.rate_idx
        poke(b, 100, "I", self.tx_rate)
        poke(b, 106, "H", self.assoc_id)
        poke(b, 200, "H", self.ht_cap)
        poke(b, 204, "I", self.rx_rate)
        poke(b, 212, "H", self.phy_mode)
        b[232] = self.mesh_chains
        b[233] = self.chains
        b[234] = self.qam256
        b[236] = self.chan_width
        poke(b, 240, "I", self.vht_cap)
        return bytes(b)

    def block(self):
        """The 1224-byte counter block."""
        if self._block is None:
            b = pattern(self.sid, STA_BLOCK_LEN)
            b[0:6] = mac_bytes(self.mac)
            b[8] = 0x50 + self.sid % 32          # Rx MGMT RSSI
            b[1202] = 0x05                       # TWT flags: broadcast, announcement
            # TWT counts small against the packet counts, so the percentages mean something
            poke(b, 1188, "I", (self.sid * 10000 + 164) // 4)
            poke(b, 1192, "I", (self.sid * 10000 + 76) // 100)
            self._block = bytes(b)
        return self._block


class Vap:
    def __init__(self, name, mac, vid, parent=None, up=True, stations=None, list_mode=6, util_valid=1,
                 fils=1, summary_has_stations=1):
        self.name = name
        self.mac = mac
        self.vid = vid
        self.parent = parent          # text of the parent file, None for no file
        self.up = up
        self.stations = list(stations or [])
        self.list_mode = list_mode    # parameter 616: the list is sent only for 6
        self.util_valid = util_valid
        self.fils = fils
        self.summary_has_stations = summary_has_stations
        self.sta_list_override = None   # raw bytes of the station list (ioctl mode)
        self.chunks_override = None     # raw chunks of the station list (cfg80211 mode)
        self.fail_sta_info = False
        self.sta_info_claim = None      # length the driver reports, whatever it wrote
        self.whole_records = False      # fill the station list only with whole records (ioctl mode)
        self.fail_params = False

    def params(self):
        return {616: self.list_mode, 706: 100 + self.vid, 707: 2 + self.vid % 5, 708: self.vid % 4,
                709: self.fils, 260: self.util_valid, 261: 40 + self.vid}

    def sta_list(self):
        if self.sta_list_override is not None:
            return self.sta_list_override
        return b"".join(s.info() for s in self.stations)

    def chunks(self):
        if self.chunks_override is not None:
            return self.chunks_override
        per = CHUNK // STA_INFO_LEN
        infos = [s.info() for s in self.stations]
        return [b"".join(infos[i:i + per]) for i in range(0, len(infos), per)]

    def block(self):
        return bytes(pattern(self.vid, VAP_BLOCK_LEN))

    def summary(self):
        b = pattern(self.vid + 500, VAP_SUMMARY_LEN)
        b[0:24] = b"\xEE" * 24              # header area: never used
        b[200] = self.util_valid
        b[201] = self.summary_has_stations
        poke(b, 202, "H", 60 + self.vid)
        b[204:226] = b"\xEE" * 22           # name and address: never used
        b[548] = self.vid % 3
        poke(b, 568, "q", -self.vid)
        return bytes(b)


class Radio:
    def __init__(self, name, mac, rid, kind=1, running=True, phy=True, total_per=7, ppdu=1, vaps=None,
                 summary_divisor=2, summary_groups=(1, 3)):
        self.name = name
        self.mac = mac
        self.rid = rid
        self.kind = kind
        self.running = running
        self.phy = phy                # a phy80211 directory (cfg80211 box)
        self.total_per = total_per    # radio parameter 89
        self.ppdu = ppdu              # radio parameter 114
        self.vaps = list(vaps or [])
        self.summary_divisor = summary_divisor
        self.summary_groups = summary_groups   # EMA flag, group count in the summary

    def params(self):
        return {89: self.total_per, 114: self.ppdu}

    def block(self, length):
        b = pattern(self.rid, length)
        if length == RADIO_BLOCK12_LEN:
            b[32] = 0x30 + self.rid         # Rx RSSI
            b[93] = 0x20 + self.rid         # self BSS util
            b[94] = 0x10 + self.rid         # OBSS util
            poke(b, 104, "h", -90 - self.rid)
        return bytes(b)

    def buf0(self):
        b = pattern(self.rid + 50, RADIO_BUF0_LEN)
        b[340] = 0x61
        b[341] = 0x62
        b[2407] = 0x63
        return bytes(b)

    def summary(self):
        b = pattern(self.rid + 900, RADIO_SUMMARY_LEN)
        b[0:24] = b"\xEE" * 24
        poke(b, 168, "I", self.summary_divisor)
        b[176] = 1                          # rates valid
        b[177] = 0x44                       # Rx RSSI
        b[178] = 1                          # throughput valid
        b[179] = 1                          # utilization valid
        poke(b, 180, "H", 0x77)
        b[182] = 12                         # total PER
        b[183] = 1                          # PER period valid
        b[308] = 9
        b[309] = 0x21
        b[310] = 0x22
        b[311] = self.kind
        b[312:334] = b"\xEE" * 22
        poke(b, 336, "i", -95)
        b[364], b[365] = self.summary_groups
        for g in range(9):
            poke(b, 368 + 4 * g, "I", 0 if g == 1 else 10 + g)
            poke(b, 404 + 4 * g, "I", 20 + g)
            poke(b, 440 + 4 * g, "I", 255 if g == 2 else g)
        return bytes(b)


class AccessPoint:
    def __init__(self, radios=None, cfg80211=False, extra_entries=()):
        self.radios = list(radios or [])
        self.cfg80211 = cfg80211
        self.extra_entries = list(extra_entries)   # (name, parent text or None)
        self.vendor_log = []                       # (op, selector, cmd, ifname, len)
        self._lock = threading.Lock()

    # -- look-ups
    def radio(self, name):
        return next((r for r in self.radios if r.name == name), None)

    def vap(self, name):
        return next((v for r in self.radios for v in r.vaps if v.name == name), None)

    def station(self, mac):
        return next((s for r in self.radios for v in r.vaps for s in v.stations if s.mac == mac), None)

    def param(self, ifname, param):
        if param & RADIO_PARAM:
            r = self.radio(ifname)
            return None if r is None else r.params().get(param & ~RADIO_PARAM, 0)
        v = self.vap(ifname)
        return None if v is None or v.fail_params else v.params().get(param, 0)

    def radio_ptr_reply(self, ifname, req_len):
        """(kind, bytes for the buffer the pointer request names, or None)."""
        r = self.radio(ifname)
        if r is None:
            return None, None
        return r.kind, (r.buf0() if req_len == RADIO_BUF0_LEN else None)

    def radio_block(self, ifname, length):
        r = self.radio(ifname)
        return None if r is None else r.block(length)

    # -- setting up
    def install(self, sim, view, ns):
        """Real interfaces in `ns`, sysfs entries in `view`, handlers on `sim`.
        Returns the environment the program needs (the vendor channel)."""
        self._make_links(ns)
        self._make_sysfs(view)
        sim.on_ioctl(IOCTL_CODES, self._ioctl)
        self.server = VendorServer(self, os.path.join(sim.dir, "znq.sock"))
        # The simulator's directory is where the program's view shows it.
        return {"ZNQ_DRIVER_SOCKET": SIM_DIR_IN_VIEW + "/znq.sock"}

    def close(self):
        srv = getattr(self, "server", None)
        if srv is not None:
            srv.close()

    def _make_links(self, ns):
        # veth pairs: they take a hardware address (ifb does not), and a pair
        # whose peer is down is up but not running.
        cmds = []
        n = 0
        for r in self.radios:
            ifs = [(r.name, r.mac, True, r.running)] + [(v.name, v.mac, v.up, True) for v in r.vaps]
            for name, mac, up, running in ifs:
                peer = "qp%d" % n
                n += 1
                cmds.append("link add %s address %s type veth peer name %s" % (name, mac, peer))
                if up:
                    cmds.append("link set %s up" % name)
                if running:
                    cmds.append("link set %s up" % peer)
        _ip_batch(ns, cmds)

    def _make_sysfs(self, view):
        # Each interface directory is opaque: the tool reads only phy80211 and
        # parent, and binding one directory is far cheaper than rebuilding
        # every real sysfs entry under it.
        def entry(name, **kw):
            view.dir("/sys/class/net/%s" % name, opaque=True)
            view.wlan(name, **kw)

        for i, r in enumerate(self.radios):
            entry(r.name, phy=("phy%d" % i) if (self.cfg80211 and r.phy) else None)
            for v in r.vaps:
                entry(v.name, parent=v.parent)
        for name, parent in self.extra_entries:
            entry(name, parent=parent)

    # -- ioctl mode
    def _ioctl(self, call):
        code = call.code
        if code == IOCTL_GETPARAM:
            value = self.param(call.ifname, call.int_at(0))
            if value is None:
                return call.fail()
            call.set_int(value)
        elif code == IOCTL_STA_INFO:
            v = self.vap(call.ifname)
            if v is None or v.fail_sta_info:
                return call.fail()
            room = call.length
            if v.whole_records:
                room -= room % STA_INFO_LEN
            data = v.sta_list()[:room]
            call.set_data(data, length=v.sta_info_claim)
        elif code == IOCTL_STA_STATS:
            s = self.station(":".join("%02x" % b for b in (call.data or b"")[:6]))
            if s is None:
                return call.fail()
            call.set_data(s.block())
        elif code == IOCTL_VAP_STATS:
            v = self.vap(call.ifname)
            if v is None:
                return call.fail()
            call.set_data(v.block())
        elif code == IOCTL_RADIO_STATS:
            block = self.radio_block(call.ifname, call.length)
            if block is None:
                return call.fail()
            call.set_data(block)
        elif code == IOCTL_RADIO_PTR:
            req = bytearray(call.data or b"")
            psize = call.ptr_size
            need = 8 + 2 * psize if psize == 8 else 16
            if len(req) < need:
                return call.fail()
            req_len = struct.unpack_from("<I", req, 0)[0]
            addr = struct.unpack_from("<Q" if psize == 8 else "<I", req, psize)[0]
            kind, buf = self.radio_ptr_reply(call.ifname, req_len)
            if kind is None:
                return call.fail()
            struct.pack_into("<i", req, 2 * psize, kind)
            call.set_data(bytes(req))
            if buf is not None and addr:
                call.write(addr, buf[:req_len])
        else:
            call.fail()

    # -- cfg80211 mode (called by the vendor server)
    def vendor(self, op, selector, cmd, ifname, data):
        """Returns a list of (result, status, flags, payload) reply messages."""
        with self._lock:
            self.vendor_log.append((op, selector, cmd, ifname, len(data)))
        if op == OP_GETPARAM:
            value = self.param(ifname, cmd) if selector == SELECTOR_GETPARAM else None
            if value is None:
                return [(-1, 0, LAST, b"")]
            return [(0, 0, LAST, struct.pack("<i", value))]
        if selector != SELECTOR_GENERIC:
            return [(-1, 0, LAST, b"")]
        if cmd == SUB_STA_LIST:
            v = self.vap(ifname)
            if v is None:
                return [(-1, 0, LAST, b"")]
            return [(0, 0, 0, c) for c in v.chunks()] + [(0, 0, LAST, b"")]
        if cmd == SUB_STA_STATS:
            s = self.station(":".join("%02x" % b for b in data[:6]))
            return [(0, 0, LAST, s.block())] if s else [(-1, 0, LAST, b"")]
        if cmd == SUB_VAP_STATS:
            v = self.vap(ifname)
            return [(0, 0, LAST, v.block())] if v else [(-1, 0, LAST, b"")]
        if cmd == SUB_VAP_SUMMARY:
            v = self.vap(ifname)
            return [(0, 0, LAST, v.summary())] if v else [(-1, 0, LAST, b"")]
        if cmd == SUB_RADIO_SUMMARY:
            r = self.radio(ifname)
            return [(0, 0, LAST, r.summary())] if r else [(-1, 0, LAST, b"")]
        if cmd == SUB_RADIO_STATS:
            block = self.radio_block(ifname, len(data))
            return [(0, 0, LAST, block)] if block else [(-1, 0, LAST, b"")]
        if cmd == SUB_RADIO_PTR:
            req_len = struct.unpack_from("<I", data, 0)[0] if len(data) >= 4 else 0
            kind, buf = self.radio_ptr_reply(ifname, req_len)
            if kind is None:
                return [(-1, 0, LAST, b"")]
            out = []
            if buf is not None:
                out.append((kind, kind, INDIRECT, buf))
            out.append((kind, kind, LAST, b""))
            return out
        return [(-1, 0, LAST, b"")]


def _ip_batch(ns, cmds):
    import subprocess
    p = subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input="\n".join(cmds) + "\n",
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("ip -batch failed: %s" % p.stderr)


class VendorServer:
    """The driver side of the vendor-command stand-in: one thread, one
    seqpacket listener, any number of program connections."""

    def __init__(self, ap, path):
        self.ap = ap
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self._listen = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._listen.bind(path)
        os.chmod(path, 0o777)
        self._listen.listen(16)
        self._running = True
        self._threads = []
        self._accept_thread = threading.Thread(target=self._accept, name="ap-vendor", daemon=True)
        self._accept_thread.start()

    def _accept(self):
        while self._running:
            try:
                s, _ = self._listen.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(s,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, s):
        with s:
            while True:
                try:
                    msg = s.recv(1 << 20)
                except OSError:
                    return
                if len(msg) < WIRE_REQ.size:
                    return
                op, seq, selector, cmd, ifname, length, _chunked = WIRE_REQ.unpack_from(msg)
                data = msg[WIRE_REQ.size:WIRE_REQ.size + length]
                name = ifname.split(b"\0", 1)[0].decode("latin-1")
                try:
                    replies = self.ap.vendor(op, selector, cmd, name, data)
                except Exception:   # a broken script answers as a failing driver
                    replies = [(-1, 0, LAST, b"")]
                for result, status, flags, payload in replies:
                    try:
                        s.send(WIRE_REP.pack(seq, result, status, flags, len(payload)) + payload)
                    except OSError:
                        return

    def close(self):
        self._running = False
        try:
            self._listen.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listen.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass
