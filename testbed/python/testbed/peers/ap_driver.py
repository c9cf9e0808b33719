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

Counter blocks come in two fills, chosen by `AccessPoint(counters=...)`:
  - "pattern" (the default): a distinct value in every 32-bit word (object id
    * 10000 plus the word's offset, little-endian), plus chosen bytes where the
    tool reads single bytes, so that any misplaced offset changes the output;
  - "realistic": counters that make sense together, for showing the output to
    a person: bytes in proportion to packets, errors and retries a small share
    of their totals, every percentage within 0..100, rates and RSSI as a real
    radio reports them. Derived from the object ids only, so every run shows
    the same figures.
`implausible_counters(text)` names what in quarlen's text output does not make
sense that way.
"""
import os
import re
import socket
import struct
import threading

from ..core.runner import SIM_DIR_IN_VIEW
from .quarlen_layout import constant, fields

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

# Reply lengths and counter offsets as quarlen reads them (quarlen_layout.py).
STA_INFO_LEN = constant("kStaInfoLen")
STA_BLOCK_LEN = constant("kStaBlockLen")
VAP_BLOCK_LEN = constant("kVapBlockLen")
RADIO_BLOCK0_ENTRY = constant("kRadioBlock0Entry")
RADIO_BLOCK0_ENTRIES = constant("kRadioBlock0Entries")
RADIO_BLOCK0_LEN = constant("kRadioBlock0Len")
RADIO_BUF0_LEN = constant("kRadioBuf0Len")
RADIO_BLOCK12_LEN = constant("kRadioBlock12Len")
VAP_SUMMARY_LEN = constant("vap_stats")
RADIO_SUMMARY_LEN = constant("radio_stats")
VAP_HALF = constant("kVapHalf")        # a VAP counter to its multicast twin
CHUNK = 3072
STA = fields("kStaFields")
VAP = fields("kVapFields")
RADIO0 = fields("kRadio0Fields")       # the buffer of a kind-0 radio's pointer request
RADIO12 = fields("kRadio12Fields")     # the block of a kind-1/2 radio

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


_WIDTH_FORMATS = {1: "B", 2: "H", 4: "I", 8: "Q"}


def put(buf, table, name, value, index=0, twin=False):
    """Writes `value` where quarlen reads field `name` of `table` (element
    `index` of an array field; with `twin`, the VAP counter's multicast twin)."""
    off, width = table[name]
    poke(buf, off + width * index + (VAP_HALF if twin else 0), _WIDTH_FORMATS[width], value)


COUNTER_FILLS = ("pattern", "realistic")


def split(total, shares):
    """`total` in parts proportional to `shares`; the first part takes the rest."""
    parts = [total * sh // sum(shares) for sh in shares]
    parts[0] += total - sum(parts)
    return parts


class StaTraffic:
    """A station's counters for the realistic fill, all derived from its id."""

    def __init__(self, sta):
        n = sta.sid
        self.tx = 48000 + 1700 * n
        self.per = 2 + n % 3                          # % of the frames tried that failed
        self.failed = self.tx * self.per // 100
        self.tx_ok = self.tx - self.failed
        self.tx_frame = 1180 + 60 * n                 # mean frame size in bytes
        self.tx_bytes = self.tx * self.tx_frame
        self.tx_ok_bytes = self.tx_ok * self.tx_frame
        self.tx_ok_mcast = self.tx_ok // 40
        self.tx_ok_bcast = self.tx_ok // 100
        self.tx_ok_ucast = self.tx_ok - self.tx_ok_mcast - self.tx_ok_bcast
        self.tx_ok_mcast_bytes = self.tx_ok_mcast * 320
        self.tx_ok_bcast_bytes = self.tx_ok_bcast * 180
        self.tx_ok_ucast_bytes = self.tx_ok_bytes - self.tx_ok_mcast_bytes - self.tx_ok_bcast_bytes
        self.rx = 36000 + 1300 * n
        self.rx_mcast = self.rx // 25
        self.rx_ucast = self.rx - self.rx_mcast
        self.rx_frame = 880 + 40 * n
        self.rx_ucast_bytes = self.rx_ucast * self.rx_frame
        self.rx_mcast_bytes = self.rx_mcast * 240
        self.rx_bytes = self.rx_ucast_bytes + self.rx_mcast_bytes
        self.tx_rate = sta.tx_rate or (sta.rates[sta.rate_idx] & 0x7F) * 500
        self.rx_rate = sta.rx_rate
        self.retries = self.tx // 12


AC_SHARES = (70, 10, 15, 5)     # best effort, background, video, voice


class VapTraffic:
    """A VAP's counters for the realistic fill: its stations' unicast traffic
    plus group traffic of its own, so the VAP carries at least what they do."""

    def __init__(self, vap):
        v = vap.vid
        stas = [StaTraffic(st) for st in vap.stations]
        self.tx_ucast = sum(t.tx for t in stas)
        self.tx_ucast_bytes = sum(t.tx_bytes for t in stas)
        self.tx_mbcast = 1800 + 20 * v
        self.tx_bcast = self.tx_mbcast // 3
        self.tx_bcast_bytes = self.tx_bcast * 180
        self.tx_mbcast_bytes = self.tx_bcast_bytes + (self.tx_mbcast - self.tx_bcast) * 320
        self.rx_ucast = sum(t.rx for t in stas)
        self.rx_ucast_bytes = sum(t.rx_bytes for t in stas)
        self.rx_mbcast = 600 + 10 * v
        self.rx_bcast = self.rx_mbcast // 2
        self.rx_mbcast_bytes = self.rx_mbcast * 240
        self.tx_failures = sum(t.failed for t in stas)
        self.retries = sum(t.retries for t in stas)
        self.host_discard = 4 + v % 5
        self.tx_dropped_parts = (1, 2, self.host_discard)         # at 1528, 1168, 216
        self.tx_rate = max((t.tx_rate for t in stas), default=6000)
        self.swba_beacons = 35160 + v
        self.beacon_failed = 2 + v % 3
        self.n = len(stas)
        self.per = sum(t.per for t in stas) // len(stas) if stas else 0
        self.avg_tx_rate = sum(t.tx_rate for t in stas) // len(stas) if stas else 0
        self.avg_rx_rate = sum(t.rx_rate for t in stas) // len(stas) if stas else 0
        self.sta_tx_mgmt = sum(24 + st.sid for st in vap.stations)
        self.sta_rx_mgmt = sum(31 + st.sid for st in vap.stations)
        self.excess_retries = [sum(c) for c in zip(*[split(t.failed // 3, AC_SHARES) for t in stas])] or [0] * 4

    @property
    def tx(self):
        return self.tx_ucast + self.tx_mbcast

    @property
    def tx_bytes(self):
        return self.tx_ucast_bytes + self.tx_mbcast_bytes

    @property
    def rx(self):
        return self.rx_ucast + self.rx_mbcast

    @property
    def rx_bytes(self):
        return self.rx_ucast_bytes + self.rx_mbcast_bytes


def payload(nbytes, packets):
    """Data bytes without the 802.11 header and LLC/SNAP encapsulation."""
    return nbytes - 34 * packets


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
        poke(b, constant("kRecLen"), "H", self.reclen)
        b[constant("kRssi")] = self.rssi
        b[constant("kMac"):constant("kMac") + 6] = mac_bytes(self.mac)
        b[constant("kRates"):constant("kRates") + len(self.rates)] = self.rates
        b[constant("kTxRateIdx")] = self.rate_idx
        poke(b, constant("kTxRate"), "I", self.tx_rate)
        poke(b, constant("kAssocId"), "H", self.assoc_id)
        poke(b, constant("kHtCap"), "H", self.ht_cap)
        poke(b, constant("kRxRate"), "I", self.rx_rate)
        poke(b, constant("kPhyMode"), "H", self.phy_mode)
        b[constant("kMeshChains")] = self.mesh_chains
        b[constant("kChains")] = self.chains
        b[constant("kQam256")] = self.qam256
        b[constant("kChanWidth")] = self.chan_width
        poke(b, constant("kVhtCap"), "I", self.vht_cap)
        return bytes(b)

    def block(self, counters="pattern"):
        """The 1224-byte counter block."""
        if counters == "realistic":
            return self._realistic_block()
        if self._block is None:
            b = pattern(self.sid, STA_BLOCK_LEN)
            b[0:6] = mac_bytes(self.mac)
            put(b, STA, "rx_mgmt_rssi", 0x50 + self.sid % 32)
            b[1202] = 0x05                       # TWT flags: broadcast, announcement
            # TWT counts small against the packet counts (the pattern words of
            # tx_data_packets and rx_data_packets), so the percentages mean something
            put(b, STA, "twt_tx_packets", (self.sid * 10000 + STA["tx_data_packets"][0]) // 4)
            put(b, STA, "twt_rx_packets", (self.sid * 10000 + STA["rx_data_packets"][0]) // 100)
            self._block = bytes(b)
        return self._block

    def _realistic_block(self):
        t = StaTraffic(self)
        b = bytearray(STA_BLOCK_LEN)
        b[0:6] = mac_bytes(self.mac)
        put(b, STA, "rx_mgmt_rssi", max(self.rssi - 3, 0))   # management frames come in a little weaker
        for name, value in (("rx_mgmt_packets", 31 + self.sid), ("tx_mgmt_packets", 24 + self.sid),
                            ("tx_failed", t.failed), ("last_mgmt_rx_rate", 6000),
                            ("rx_decrypt_errors", 2), ("host_discard", 3),
                            ("rx_data_packets", t.rx), ("rx_ucast_data_packets", t.rx_ucast),
                            ("rx_mcast_data_packets", t.rx_mcast),
                            ("tx_data_packets", t.tx), ("tx_success_data_packets", t.tx_ok),
                            ("tx_success_ucast_data_packets", t.tx_ok_ucast),
                            ("tx_success_mcast_data_packets", t.tx_ok_mcast),
                            ("tx_success_bcast_data_packets", t.tx_ok_bcast),
                            ("last_tx_rate", t.tx_rate), ("last_rx_rate", t.rx_rate),
                            ("tx_bytes_last_sec", 120 * t.tx_frame), ("tx_packets_last_sec", 120),
                            ("rx_bytes_last_sec", 90 * t.rx_frame), ("rx_packets_last_sec", 90),
                            ("avg_ppdu_tx_rate", t.tx_rate * 9 // 10), ("avg_ppdu_rx_rate", t.rx_rate * 9 // 10),
                            ("msdu_tx_failed_retry", t.failed), ("msdu_tx_retry", t.retries),
                            ("msdu_tx_multi_retry", t.retries // 4),
                            ("rx_data_bytes", t.rx_bytes), ("last_per", t.per), ("tx_data_bytes", t.tx_bytes),
                            ("tx_success_data_bytes", t.tx_ok_bytes),
                            ("rx_ucast_data_bytes", t.rx_ucast_bytes), ("rx_mcast_data_bytes", t.rx_mcast_bytes),
                            ("tx_success_ucast_data_bytes", t.tx_ok_ucast_bytes),
                            ("tx_success_mcast_data_bytes", t.tx_ok_mcast_bytes),
                            ("tx_success_bcast_data_bytes", t.tx_ok_bcast_bytes),
                            ("rx_mpdu_count", t.rx + t.rx // 30), ("rx_ppdu_count", t.rx // 6),
                            ("rx_retry_count", t.rx // 30)):
            put(b, STA, name, value)
        # words quarlen sums by code: receive errors, dropped frames
        for off, value in ((24, 1), (20, 4), (32, 1), (280, 2)):
            poke(b, off, "I", value)
        for k, (tx_ac, rx_ac) in enumerate(zip(split(t.tx, AC_SHARES), split(t.rx, AC_SHARES))):
            put(b, STA, "tx_data_packets_ac", tx_ac, k)
            put(b, STA, "rx_data_packets_ac", rx_ac, k)
        for k, n in enumerate(split(t.failed // 3, AC_SHARES)):
            put(b, STA, "excess_retries_ac", n, k)
        chains = self.chains & 0x0F
        for k in range(4):
            put(b, STA, "ack_rssi", self.rssi + 1 - 2 * k if k < chains else 0, k)
        # the successful frames on the top HE rates, a few on the small resource units
        for name, total in (("tx_mcs", t.tx_ok), ("rx_mcs", t.rx)):
            for i, n in zip(range(7, 12), split(total, (40, 25, 20, 10, 5))):
                put(b, STA, name, n, 4 * 15 + i)
        for name, total in (("tx_ru", t.tx_ok), ("rx_ru", t.rx)):
            for k, n in enumerate((total // 200, total // 150, total // 100)):
                put(b, STA, name, n, k)
        put(b, STA, "twt_tx_packets", t.tx_ok // 4)
        put(b, STA, "twt_rx_packets", t.rx // 5)
        put(b, STA, "twt_flow_id", 1)
        b[1202] = 0x05                               # TWT flags: broadcast, announcement
        for name, value in (("twt_dialog_id", 1), ("twt_wake_duration", 8192), ("twt_wake_interval", 102400),
                            ("twt_sp_offset", 0)):
            put(b, STA, name, value)
        return bytes(b)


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

    def block(self, counters="pattern"):
        if counters == "realistic":
            return self._realistic_block()
        return bytes(pattern(self.vid, VAP_BLOCK_LEN))

    def _realistic_block(self):
        t = VapTraffic(self)
        b = bytearray(VAP_BLOCK_LEN)
        for name, value, twin in (
                ("tx_ucast_data_packets", t.tx_ucast, False), ("tx_mbcast_data_packets", t.tx_mbcast, False),
                ("tx_data_bytes", t.tx_ucast_bytes, False), ("tx_data_bytes", t.tx_mbcast_bytes, True),
                ("tx_data_payload_bytes", payload(t.tx_ucast_bytes, t.tx_ucast), False),
                ("tx_data_payload_bytes", payload(t.tx_mbcast_bytes, t.tx_mbcast), True),
                ("rx_ucast_data_packets", t.rx_ucast, False), ("rx_mbcast_data_packets", t.rx_mbcast, False),
                ("rx_data_bytes", t.rx_ucast_bytes, False), ("rx_data_bytes", t.rx_mbcast_bytes, True),
                ("rx_data_payload_bytes", payload(t.rx_ucast_bytes, t.rx_ucast), False),
                ("rx_data_payload_bytes", payload(t.rx_mbcast_bytes, t.rx_mbcast), True),
                ("tx_bcast_data_packets", t.tx_bcast, False), ("tx_bcast_data_bytes", t.tx_bcast_bytes, False),
                ("rx_bcast_data_packets", t.rx_bcast, False),
                ("tx_failures", t.tx_failures, False), ("host_discard", t.tx_dropped_parts[2], False),
                ("last_tx_rate_ucast", t.tx_rate, False), ("last_tx_rate_mcast", 6000, False),
                ("last_tx_rate_ucast_mcs", 9, False), ("last_tx_rate_mcast_mcs", 0, False),
                ("tx_offer_data_packets", t.tx + t.tx // 100, False),
                ("tx_offer_data_bytes", t.tx_bytes + t.tx // 100 * 1200, False), ("tx_mgmt_failures", 1, False),
                ("swba_beacons", t.swba_beacons, False), ("retries", t.retries, False),
                ("tx_mgmt_packets", 120 + t.n, False), ("rx_mgmt_packets", 95 + t.n, False),
                ("auth_attempts", t.n + 1, False), ("auth_success", t.n, False),
                ("mlme_auth_attempts", t.n, False), ("mlme_auth_success", t.n, False),
                ("tx_eapol_packets", 4 * t.n, False),
                ("probe_req_drops", 12, False), ("wildcard_probe_drops", 3, False),
                ("offchan_tx_mgmt", 6, False), ("beacon_success", t.swba_beacons - t.beacon_failed, False),
                ("beacon_failed", t.beacon_failed, False)):
            put(b, VAP, name, value, twin=twin)
        # words quarlen sums by code: MIC, decryption and other receive
        # errors, and the dropped frames (a counter and its multicast twin)
        for off, value in ((1152, 1), (1144, 2), (520, 3), (592, 1),
                           (1168 + VAP_HALF, t.tx_dropped_parts[0]), (1168, t.tx_dropped_parts[1])):
            poke(b, off, "Q", value)
        for k, (tx_ac, rx_ac) in enumerate(zip(split(t.tx_ucast, AC_SHARES), split(t.rx_ucast, AC_SHARES))):
            put(b, VAP, "tx_data_packets_ac", tx_ac, k)
            put(b, VAP, "rx_data_packets_ac", rx_ac, k)
        # group traffic goes out as best effort
        put(b, VAP, "tx_data_packets_ac", t.tx_mbcast, 0, twin=True)
        put(b, VAP, "rx_data_packets_ac", t.rx_mbcast, 0, twin=True)
        return bytes(b)

    def summary(self, counters="pattern"):
        if counters == "realistic":
            return self._realistic_summary()
        b = pattern(self.vid + 500, VAP_SUMMARY_LEN)
        b[0:24] = b"\xEE" * 24              # header area: never used
        b[200] = self.util_valid
        b[201] = self.summary_has_stations
        poke(b, 202, "H", 60 + self.vid)
        b[204:226] = b"\xEE" * 22           # name and address: never used
        b[548] = self.vid % 3
        poke(b, 568, "q", -self.vid)
        return bytes(b)

    def _realistic_summary(self):
        """What the driver reports for the VAP as a whole: the record the
        full path computes, with the stations' counts already added."""
        t = VapTraffic(self)
        b = bytearray(VAP_SUMMARY_LEN)
        q = {24: t.tx, 32: t.tx_bytes,
             40: payload(t.tx_ucast_bytes, t.tx_ucast) + payload(t.tx_mbcast_bytes, t.tx_mbcast),
             112: t.rx, 120: t.rx_bytes,
             128: payload(t.rx_ucast_bytes, t.rx_ucast) + payload(t.rx_mbcast_bytes, t.rx_mbcast),
             136: t.tx_ucast, 144: t.rx_ucast, 152: t.tx_mbcast, 160: t.rx_mbcast,
             168: t.tx_bcast, 176: t.tx_bcast_bytes, 184: t.rx_bcast,
             232: 1, 240: 2, 248: 1 + 2 + 3 + 1 + 2 + 1, 256: t.tx_failures, 264: sum(t.tx_dropped_parts),
             272: t.host_discard, 288: t.tx_rate, 296: 6000, 304: 9, 312: 0,
             320: t.tx + t.tx // 100, 328: t.tx_bytes + t.tx // 100 * 1200, 336: 1, 344: t.per,
             360: t.swba_beacons, 368: t.retries, 376: 120 + t.n + t.sta_tx_mgmt, 384: 95 + t.n + t.sta_rx_mgmt,
             448: t.n + 1, 456: t.n, 464: t.n, 472: t.n, 480: 4 * t.n, 520: 12, 536: 3,
             568: self.fils}
        for off, value in q.items():
            poke(b, off, "q" if off == 568 else "Q", value)
        for k, (tx_ac, rx_ac) in enumerate(zip(split(t.tx_ucast, AC_SHARES), split(t.rx_ucast, AC_SHARES))):
            poke(b, 48 + 8 * k, "Q", tx_ac + (t.tx_mbcast if k == 0 else 0))
            poke(b, 80 + 8 * k, "Q", rx_ac + (t.rx_mbcast if k == 0 else 0))
        for k, n in enumerate(t.excess_retries):
            poke(b, 392 + 8 * k, "Q", n)
        poke(b, 192, "I", t.avg_tx_rate)
        poke(b, 196, "I", t.avg_rx_rate)
        b[200] = self.util_valid
        b[201] = self.summary_has_stations
        poke(b, 202, "H", 40 + self.vid)
        poke(b, 352, "I", 6)
        poke(b, 424, "I", t.swba_beacons - t.beacon_failed)
        poke(b, 428, "I", t.beacon_failed)
        poke(b, 552, "I", 100 + self.vid)
        poke(b, 556, "I", 2 + self.vid % 5)
        poke(b, 560, "I", self.vid % 4)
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

    def block(self, length, counters="pattern"):
        if counters == "realistic":
            return self._realistic_block(length)
        b = pattern(self.rid, length)
        if length == RADIO_BLOCK12_LEN:
            put(b, RADIO12, "rx_rssi", 0x30 + self.rid)
            put(b, RADIO12, "self_bss_util", 0x20 + self.rid)
            put(b, RADIO12, "obss_util", 0x10 + self.rid)
            poke(b, 104, "h", -90 - self.rid)   # noise floor, read by code
        return bytes(b)

    # Radio-level figures of the realistic fill: about an hour of beacons,
    # utilization and RSSI as a busy channel shows them.
    def _beacons(self):
        return 35200 + self.rid

    def _realistic_block(self, length):
        b = bytearray(length)
        r = self.rid
        if length == RADIO_BLOCK12_LEN:
            cycle = 80000000
            for name, value in (("tx_beacon_frames", self._beacons()), ("tx_mgmt_frames", 180 + r),
                                ("rx_ctl_frames", 52000 + r), ("tx_ctl_frames", 21000 + r),
                                ("rx_mgmt_frames_rssi_dropped", 7), ("cc_tx_frame", cycle * 8 // 100),
                                ("cc_rx_frame", cycle * 20 // 100), ("cc_rx_clear", cycle * 35 // 100),
                                ("cc_cycle", cycle), ("cc_phy_err", 37), ("cc_chan_tx_pwr", 20),
                                ("rx_crc_errors", 150 + r), ("rx_rssi", 42 + r), ("self_bss_util", 60 + r),
                                ("obss_util", 25 + r)):
                put(b, RADIO12, name, value)
            # words quarlen reads by code: management frames, PHY errors, noise floor (dBm)
            for off, value in ((16, 2400 + r), (20, 310), (56, 12)):
                poke(b, off, "I", value)
            poke(b, 104, "h", -96 + r)
        elif length == RADIO_BLOCK0_LEN:
            for k in range(RADIO_BLOCK0_ENTRIES):
                e = RADIO_BLOCK0_ENTRY * k
                # PHY errors: what remains of 64 after the three kinds at 160, 312 and 168
                for off, value in ((48, 12 + k), (64, 10 + k), (160, 4), (312, 2), (168, 1)):
                    poke(b, e + off, "Q", value)
        return bytes(b)

    def buf0(self, counters="pattern"):
        if counters == "realistic":
            b = bytearray(RADIO_BUF0_LEN)
            for name, value in (("tx_mgmt_frames", 180 + self.rid), ("rx_mgmt_frames", 2700 + self.rid),
                                ("tx_beacon_frames", self._beacons()), ("self_bss_util", 60 + self.rid),
                                ("obss_util", 25 + self.rid), ("rx_rssi", 42 + self.rid)):
                put(b, RADIO0, name, value)
            return bytes(b)
        b = pattern(self.rid + 50, RADIO_BUF0_LEN)
        put(b, RADIO0, "self_bss_util", 0x61)
        put(b, RADIO0, "obss_util", 0x62)
        put(b, RADIO0, "rx_rssi", 0x63)
        return bytes(b)

    def _realistic_summary(self):
        """The driver's whole-radio record: the VAPs' figures summed as the
        full path sums them, with the radio's own counts."""
        vs = [VapTraffic(v) for v in self.vaps]
        b = bytearray(RADIO_SUMMARY_LEN)
        with_sta = [t for t in vs if t.n]
        q = {24: sum(t.tx for t in vs), 32: sum(t.tx_bytes for t in vs), 40: sum(t.rx for t in vs),
             48: sum(t.rx_bytes for t in vs), 56: sum(t.tx_ucast for t in vs), 64: sum(t.tx_mbcast for t in vs),
             136: self._beacons(), 144: 180 + self.rid + sum(120 + t.n + t.sta_tx_mgmt for t in vs),
             152: 2710 + self.rid + sum(95 + t.n + t.sta_rx_mgmt for t in vs), 160: 7,
             184: 49, 192: 150 + self.rid, 200: len(vs), 208: 2 * len(vs), 216: 10 * len(vs),
             224: sum(sum(t.tx_dropped_parts) for t in vs), 232: sum(t.tx_failures for t in vs),
             240: 52000 + self.rid, 248: 21000 + self.rid,
             272: sum(t.n + 1 for t in vs), 280: sum(t.n for t in vs), 288: sum(t.n for t in vs),
             296: sum(t.n for t in vs)}
        for off, value in q.items():
            poke(b, off, "Q", value)
        for k in range(4):
            poke(b, 72 + 8 * k, "Q", sum(split(t.tx_ucast, AC_SHARES)[k] + (t.tx_mbcast if k == 0 else 0)
                                         for t in vs))
            poke(b, 104 + 8 * k, "Q", sum(split(t.rx_ucast, AC_SHARES)[k] + (t.rx_mbcast if k == 0 else 0)
                                          for t in vs))
        # the tool divides its own sum of the VAPs' averages by this word
        poke(b, 168, "I", max(len(with_sta), 1))
        b[176] = 1 if with_sta else 0
        b[177] = 42 + self.rid
        b[178] = 1                           # throughput valid
        b[179] = 1                           # utilization valid
        poke(b, 180, "H", 90 + self.rid)
        b[182] = sum(t.per for t in vs) // len(vs) if vs else 0
        b[183] = 1                           # PER period valid
        poke(b, 304, "I", sum(t.tx_bytes for t in with_sta) * 8 // 3600 // 1000)   # kbps over an hour
        b[308] = max(b[182] - 1, 0)
        b[309] = 60 + self.rid
        b[310] = 25 + self.rid
        b[311] = self.kind
        poke(b, 336, "i", -96 + self.rid)
        cycle = 80000000
        for k, value in enumerate((cycle * 8 // 100, cycle * 20 // 100, cycle * 35 // 100, cycle, 37, 20)):
            poke(b, 340 + 4 * k, "I", value)
        b[364] = 0                           # no EMA/MBSSID
        poke(b, 404, "I", len(vs))
        return bytes(b)

    def summary(self, counters="pattern"):
        if counters == "realistic":
            return self._realistic_summary()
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
    def __init__(self, radios=None, cfg80211=False, extra_entries=(), counters="pattern"):
        if counters not in COUNTER_FILLS:
            raise ValueError("counters must be one of %s, not %r" % (COUNTER_FILLS, counters))
        self.counters = counters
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
        if v is None or v.fail_params:
            return None
        if self.counters == "realistic" and param == 707:
            # number of active VAPs: those of the VAP's radio
            return next(len(r.vaps) for r in self.radios if v in r.vaps)
        return v.params().get(param, 0)

    def radio_ptr_reply(self, ifname, req_len):
        """(kind, bytes for the buffer the pointer request names, or None)."""
        r = self.radio(ifname)
        if r is None:
            return None, None
        return r.kind, (r.buf0(self.counters) if req_len == RADIO_BUF0_LEN else None)

    def radio_block(self, ifname, length):
        r = self.radio(ifname)
        return None if r is None else r.block(length, self.counters)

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
            call.set_data(s.block(self.counters))
        elif code == IOCTL_VAP_STATS:
            v = self.vap(call.ifname)
            if v is None:
                return call.fail()
            call.set_data(v.block(self.counters))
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
            return [(0, 0, LAST, s.block(self.counters))] if s else [(-1, 0, LAST, b"")]
        if cmd == SUB_VAP_STATS:
            v = self.vap(ifname)
            return [(0, 0, LAST, v.block(self.counters))] if v else [(-1, 0, LAST, b"")]
        if cmd == SUB_VAP_SUMMARY:
            v = self.vap(ifname)
            return [(0, 0, LAST, v.summary(self.counters))] if v else [(-1, 0, LAST, b"")]
        if cmd == SUB_RADIO_SUMMARY:
            r = self.radio(ifname)
            return [(0, 0, LAST, r.summary(self.counters))] if r else [(-1, 0, LAST, b"")]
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


# The largest 802.11 MPDU; a count of bytes above this many per packet is not
# in proportion to its packets.
MAX_FRAME = 11454

_VALUE_LINE = re.compile(r"^(?P<label>.*?)\s* = (?P<value>\d+)$")


def implausible_counters(text):
    """What in quarlen's text output a real access point could not show: a
    percentage or error rate outside 0..100, or a byte count below its packet
    count (or beyond MAX_FRAME bytes each), label by label within each level's
    block. Returns one description per fault, empty when the counters make sense."""
    faults = []
    blocks = [("", {})]
    for line in text.splitlines():
        if " Level Stats" in line:
            blocks.append((line.strip(), {}))
            continue
        m = _VALUE_LINE.match(line.rstrip())
        if not m:
            continue
        head, values = blocks[-1]
        label, value = m["label"].strip(), int(m["value"])
        values.setdefault(label, value)
        if "%" in label or "Percentage" in label or "(PER)" in label:
            if value > 100:
                faults.append("%s: %s = %d, not a percentage" % (head.rstrip(":"), label, value))
    for head, values in blocks:
        for label, packets in values.items():
            other = label.replace("Packets", "Bytes").replace("packets", "bytes")
            if other == label or other not in values:
                continue
            nbytes = values[other]
            if nbytes < packets or nbytes > packets * MAX_FRAME:
                faults.append("%s: %s = %d against %s = %d" % (head.rstrip(":"), other, nbytes, label, packets))
    return faults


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
