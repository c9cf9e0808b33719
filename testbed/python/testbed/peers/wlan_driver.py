"""Scripted WLAN driver for vorlind: wireless-extensions answers, radios in
sysfs and the forwarding-table socket (netlink protocol 31).

Install it with ``WlanDriver(sim, view)`` and describe the box:

    drv = WlanDriver(tb.sim, tb.view)
    drv.add("kev0", phy="phy0", mhz=2412)
    drv.add("kev1", phy="phy0", mhz=5180, width=1, offset=-1)
    drv.add("kev2", phy="phy1", mhz=5745)

Each interface gets a "/sys/class/net/<if>/phy80211" link to its radio's
directory in the program's filesystem view (interfaces on one radio share
the directory, so their phy80211 entries have one inode), and the driver
answers for it:

- SIOCGIWNAME (0x8B01): ``proto`` (default "IEEE 802.11");
- SIOCGIWMODE (0x8B07): ``mode`` (default 3, master);
- SIOCGIWFREQ (0x8B05): mantissa ``mhz`` * 100000 with exponent 1, the
  driver's 10 Hz units (or ``mantissa`` itself when given);
- SIOCGIWAP (0x8B15): ``bssid``;
- SIOCGIWSTATS (0x8B0F): an iw_statistics record with ``level``, ``noise``
  and ``quality`` in its quality bytes, written where the data pointer points;
- private request 0x8BE1 with parameter 122 (channel width code ``width``)
  or 118 (channel offset ``offset``) in the first union word, answered in
  the same word.

A request for an interface the driver does not know fails with ENODEV, one
listed in ``iface.fail`` (a set of request codes) with EIO. ``calls`` holds
every wireless request the driver answered, as (code, ifname, IoctlCall).

Datagrams a program sends on protocol 31 are kept in ``messages`` as
``ForwardMessage`` records; the driver never answers them unless a test
pushes something with ``push(pid, data)``.
"""
import errno
import struct
import threading

PROTO = 31

SIOCGIWNAME = 0x8B01
SIOCGIWFREQ = 0x8B05
SIOCGIWMODE = 0x8B07
SIOCGIWSTATS = 0x8B0F
SIOCGIWAP = 0x8B15
SIOCGPRIV_PARAM = 0x8BE1
CODES = (SIOCGIWNAME, SIOCGIWFREQ, SIOCGIWMODE, SIOCGIWSTATS, SIOCGIWAP, SIOCGPRIV_PARAM)

PARAM_CHANNEL_WIDTH = 122
PARAM_CHANNEL_OFFSET = 118

IW_STATISTICS_SIZE = 32  # status, quality (4 bytes), discarded (5 x 4), missed
MANTISSA_PER_MHZ = 100000

NLMSG = struct.Struct("=IHHII")


class WlanIf:
    def __init__(self, name, phy, mhz, mode=3, bssid="02:00:00:00:00:01", proto="IEEE 802.11",
                 width=0, offset=0, level=0xC4, noise=0xA1, quality=0x46, mantissa=None):
        self.name = name
        self._mantissa = mantissa
        self.phy = phy
        self.mhz = mhz
        self.mode = mode
        self.bssid = bssid
        self.proto = proto
        self.width = width
        self.offset = offset
        self.level = level
        self.noise = noise
        self.quality = quality
        self.fail = set()

    @property
    def mantissa(self):
        """The SIOCGIWFREQ mantissa: `mantissa` when given, else from `mhz`."""
        return self.mhz * MANTISSA_PER_MHZ if self._mantissa is None else self._mantissa


class ForwardMessage:
    """One datagram on protocol 31: netlink header fields and the payload."""

    def __init__(self, msg):
        self.data = bytes(msg.data)
        self.port_id = msg.port_id
        self.pid = msg.pid
        self.dst_port = msg.dst_port
        if len(self.data) >= NLMSG.size:
            self.len, self.type, self.flags, self.seq, self.nl_pid = NLMSG.unpack_from(self.data)
        else:
            self.len = self.type = self.flags = self.seq = self.nl_pid = None
        self.payload = self.data[NLMSG.size:]


class WlanDriver:
    def __init__(self, sim, view=None):
        self.sim = sim
        self.view = view
        self.ifaces = {}
        self.calls = []
        self.messages = []
        self._lock = threading.Lock()
        sim.on_ioctl(CODES, self._on_ioctl)
        sim.on_netlink(PROTO, self._on_message)

    def add(self, name, phy, mhz, **kw):
        """A WLAN interface on radio `phy` (e.g. "phy0"), tuned to `mhz`."""
        iface = WlanIf(name, phy, mhz, **kw)
        self.ifaces[name] = iface
        if self.view is not None and phy is not None:
            self.view.wlan(name, phy=phy)
        return iface

    def push(self, pid, data):
        """Sends a datagram from the driver to the program's protocol-31 socket."""
        return self.sim.push(PROTO, pid, data)

    # -- serving
    def _on_message(self, msg):
        with self._lock:
            self.messages.append(ForwardMessage(msg))

    def _on_ioctl(self, call):
        with self._lock:
            self.calls.append((call.code, call.ifname, call))
        iface = self.ifaces.get(call.ifname)
        if iface is None:
            call.fail(errno.ENODEV)
            return
        if call.code in iface.fail:
            call.fail(errno.EIO)
            return
        if call.code == SIOCGIWNAME:
            call.set_u(iface.proto.encode()[:15])
        elif call.code == SIOCGIWMODE:
            call.set_int(iface.mode, fmt="=I")
        elif call.code == SIOCGIWFREQ:
            call.set_u(struct.pack("=IhBB", iface.mantissa & 0xFFFFFFFF, 1, 0, 0))
        elif call.code == SIOCGIWAP:
            mac = bytes(int(b, 16) for b in iface.bssid.split(":"))
            call.set_u(struct.pack("=H6s", 1, mac))
        elif call.code == SIOCGIWSTATS:
            rec = bytearray(IW_STATISTICS_SIZE)
            rec[2:6] = bytes([iface.quality, iface.level, iface.noise, 0x0F])
            call.set_data(bytes(rec[:max(0, min(len(rec), call.length))]))
        elif call.code == SIOCGPRIV_PARAM:
            param = call.int_at(0)
            if param == PARAM_CHANNEL_WIDTH:
                call.set_int(iface.width)
            elif param == PARAM_CHANNEL_OFFSET:
                call.set_int(iface.offset)
            else:
                call.fail(errno.EINVAL)
