"""The WLAN manager against the testbed's simulated WLAN driver: the six
queries through a small driver program, and the "wlan" shell menu of a
running vorlind whose WLAN interfaces and radios come from the testbed."""
import re
import struct
import subprocess

import pytest

from testbed.core import paths
from testbed.core.fixtures import *  # noqa: F401,F403 (fixtures tb, tb_host)
from testbed.peers.snooper import Snooper
from testbed.peers.wlan_driver import (PARAM_CHANNEL_OFFSET, PARAM_CHANNEL_WIDTH, SIOCGIWFREQ,
                                       SIOCGIWSTATS, SIOCGPRIV_PARAM, PROTO, WlanDriver)

PROBE = paths.build_path("vorlind", "vorlind_wlan_probe")
VORLIND = paths.build_path("vorlind", "vorlind")
LOG_ALL = {"VORLIND_DBG_LEVELS": "all=3"}


def probe(tb, *args):
    p = tb.run(PROBE, *args, env=LOG_ALL)
    assert p.returncode == 0, p.report()
    return p


def results(p):
    """Probe lines keyed by "query ifname"."""
    out = {}
    for line in p.stdout.splitlines():
        q, ifname, rest = line.split(" ", 2)
        out["%s %s" % (q, ifname)] = dict(re.findall(r"(\w+)=(\S+)", rest))
    return out


def test_queries_answer_from_the_driver(tb_host):
    drv = WlanDriver(tb_host.sim)
    drv.add("kev0", "phy0", 2412, mode=3, bssid="0a:1b:2c:3d:4e:5f", proto="IEEE 802.11bgn",
            level=0xC4, noise=0xA1, quality=0x46)
    drv.add("kev1", "phy1", 5180, mode=2)
    p = probe(tb_host, "name", "kev0", "ap", "kev0", "ap", "kev1", "bssid", "kev0",
              "freq", "kev0", "freq", "kev1", "stats", "kev0")
    r = results(p)
    assert p.stdout.splitlines()[0] == "name kev0 rc=0 value=IEEE 802.11bgn"
    assert r["ap kev0"] == {"rc": "0", "value": "1"}
    assert r["ap kev1"] == {"rc": "0", "value": "0"}
    assert r["bssid kev0"] == {"rc": "0", "value": "0a:1b:2c:3d:4e:5f"}
    assert r["freq kev0"] == {"rc": "0", "band": "1"}
    assert r["freq kev1"] == {"rc": "0", "band": "2"}
    # Driver bytes widened without sign extension.
    assert r["stats kev0"] == {"rc": "0", "level": "196", "noise": "161", "quality": "70"}

    err = p.stderr
    assert "wlanManager_getBSSID: Interface kev0, BSSID: 0A:1B:2C:3D:4E:5F" in err
    assert "wlanManager_getFreq: Interface kev0, frequency 241200000Hz" in err
    assert ("wlanManager_getStats: Interface kev0, signal level 196dBm, noise level 161dBm, "
            "link quality 70") in err

    # The statistics request names a buffer for the driver's record.
    stats = [c for code, name, c in drv.calls if code == SIOCGIWSTATS]
    assert len(stats) == 1 and stats[0].length >= 32 and stats[0].ifname == "kev0"


@pytest.mark.parametrize("mantissa, band", [(241200000, 1), (499999999, 1), (500000000, 2),
                                            (582500000, 2)])
def test_band_boundary(tb_host, mantissa, band):
    drv = WlanDriver(tb_host.sim)
    drv.add("kev0", "phy0", 0, mantissa=mantissa)
    assert results(probe(tb_host, "freq", "kev0"))["freq kev0"] == {"rc": "0", "band": str(band)}


# (MHz, width code, offset) -> (width, centre channel), or None for a failure
# with the given log line.
CHANNEL_CASES = [
    (2437, 0, 0, (0, 6), None),
    (2437, 0, 7, (0, 6), None),           # the offset does not matter at 20 MHz
    (2437, 1, -1, (1, 4), None),
    (2437, 1, 1, (1, 8), None),
    (5180, 2, 1, (2, 40), None),
    (5180, 2, -1, (2, 32), None),
    (2412, 1, -1, (1, 255), None),        # channel sums are 8-bit
    (2437, 3, 1, None, "wlanManager_getChannelInfo: Invalid channel width for interface: kev0"),
    (2437, 1, 0, None, "wlanManager_getChannelInfo: Invalid channel offset for interface: kev0"),
    (5180, 2, 2, None, "wlanManager_getChannelInfo: Invalid channel offset for interface: kev0"),
]


@pytest.mark.parametrize("mhz, width, offset, expect, complaint", CHANNEL_CASES)
def test_channel_info(tb_host, mhz, width, offset, expect, complaint):
    drv = WlanDriver(tb_host.sim)
    drv.add("kev0", "phy0", mhz, width=width, offset=offset)
    p = probe(tb_host, "chan", "kev0")
    r = results(p)["chan kev0"]
    if expect is None:
        assert r["rc"] == "-1"
        assert complaint in p.stderr
    else:
        assert r == {"rc": "0", "width": str(expect[0]), "channel": str(expect[1]), "reserved": "0"}
        assert "channel width %d" % width in p.stderr
    # Frequency first, then width and offset through the private request.
    asked = [(code, c.u[:4]) for code, name, c in drv.calls]
    assert asked == [(SIOCGIWFREQ, asked[0][1]),
                     (SIOCGPRIV_PARAM, struct.pack("=i", PARAM_CHANNEL_WIDTH)),
                     (SIOCGPRIV_PARAM, struct.pack("=i", PARAM_CHANNEL_OFFSET))]


@pytest.mark.parametrize("query, failing, calls", [
    ("name", 0x8B01, 1), ("ap", 0x8B07, 1), ("bssid", 0x8B15, 1), ("freq", SIOCGIWFREQ, 1),
    ("stats", SIOCGIWSTATS, 1), ("chan", SIOCGIWFREQ, 1), ("chan", SIOCGPRIV_PARAM, 2),
])
def test_failing_request_fails_the_query(tb_host, query, failing, calls):
    drv = WlanDriver(tb_host.sim)
    drv.add("kev0", "phy0", 2412).fail.add(failing)
    p = probe(tb_host, query, "kev0")
    line = p.stdout.splitlines()[0]
    assert "rc=-1" in line, line
    assert "ioctl() failed, ifName: kev0." in p.stderr
    assert len(drv.calls) == calls, "a failed request ends the query"
    # The caller's output is left alone.
    if query == "freq":
        assert "band=99" in line
    if query == "stats":
        assert "level=1000" in line


def test_unknown_interface_fails_every_query(tb_host):
    WlanDriver(tb_host.sim)
    p = probe(tb_host, "name", "nope0", "ap", "nope0", "bssid", "nope0", "freq", "nope0",
              "chan", "nope0", "stats", "nope0")
    assert [l.split()[2] for l in p.stdout.splitlines()] == ["rc=-1"] * 6
    assert p.stderr.count("ioctl() failed, ifName: nope0.") == 6


def test_socket_opens_on_demand_and_is_reused(tb_host):
    WlanDriver(tb_host.sim)
    p = probe(tb_host, "sock")
    m = re.search(r"sock before=(-?\d+) first=(-?\d+) second=(-?\d+) reopened=(-?\d+)", p.stdout)
    assert m, p.stdout
    before, first, second, reopened = map(int, m.groups())
    assert before == -1 and first >= 0 and second == first and reopened >= 0
    logged = [l for l in p.stderr.splitlines() if "wlanManager" in l]
    assert logged[0].endswith("ENTER wlanManagerInit"), "no log line before the manager is set up"
    binds = tb_host.sim.requests(kind="bind", proto=PROTO)
    assert len(binds) == 2, "opened once, reused, then opened again after the close"
    assert all(b.port_id == p.pid for b in binds)
    assert len(tb_host.sim.requests(kind="close", proto=PROTO)) == 2


# -- the "wlan" menu of a running daemon

CONF = """[INTERFACE]
WifiDevice = kev0
SwitchDevice = eth1, kev3
"""


@pytest.fixture
def daemon(tb):
    Snooper(tb.sim)
    drv = WlanDriver(tb.sim, tb.view)
    drv.add("kev0", "phy0", 2412)                  # the configured device of radio phy0
    drv.add("kev1", "phy0", 5180)                  # same radio, other band
    drv.add("kev2", "phy1", 5745)                  # a radio nobody configured
    drv.add("kev3", "phy0", 2412)                  # also listed as a switch port
    drv.add("kev4", "phy0", 2412).fail.add(SIOCGIWFREQ)
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("eth1", master="br-lan")
    tb.view.file("/etc/vorlind.conf", CONF)
    prog = tb.start(VORLIND, "-d", "-C", "/etc/vorlind.conf",
                    env={"VORLIND_DBG_LEVELS": "interface=2,wlanManager=2"})
    return prog, drv, tb.shell()


MENU_CASES = [
    ("wlan freq kev0", "kev0 uses 2G frequency.\n"),
    ("wlan freq kev1", "kev1 uses 5G frequency.\n"),
    ("wlan freq kev2", "kev2 is not a ZNQ WLAN interface! \n"),
    ("wlan freq kev3", "kev3 is not a ZNQ WLAN interface! \n"),
    ("wlan freq kev4", "kev4 is not a ZNQ WLAN interface! \n"),
    ("wlan freq eth1", "eth1 is not a ZNQ WLAN interface! \n"),
    ("wlan freq br-lan", "br-lan is not a ZNQ WLAN interface! \n"),
    ("wlan freq", "Interface name missing\n"),
    ("wlan p foo", "Parameter not defined: foo\n"),
]


def test_wlan_menu_classifies(daemon):
    """Configured radio in its band, same radio in the other band, another
    radio, a listed switch port that is also a WLAN interface, a failing
    frequency request, an Ethernet port, a bridge, no name."""
    prog, drv, sh = daemon
    answers = {line: sh.cmd(line) for line, _ in MENU_CASES}
    wrong = [(line, want, answers[line]) for line, want in MENU_CASES if want not in answers[line]]
    assert not wrong


def test_wlan_menu_details(daemon):
    prog, drv, sh = daemon
    top = sh.cmd("h")
    assert 0 <= top.find("md") < top.find("wlan"), top
    assert "wlan (wlanManager) -- WLAN Manager" in top
    rows = sh.cmd("wlan h")
    assert "freq -- Get frequency by IF name" in rows
    assert "p -- Parameters access command (set & display)" in rows

    # p alone prints nothing of its own: the next command's answer comes first.
    sh.cmd("wlan p")
    assert sh.cmd("wlan p bar").lstrip().startswith("Parameter not defined: bar")

    # The band comes from the asked interface's own frequency.
    sh.cmd("wlan freq kev1")
    assert [n for code, n, c in drv.calls if code == SIOCGIWFREQ][-1] == "kev1"
    # A switch port is decided without asking the driver.
    before = len(drv.calls)
    sh.cmd("wlan freq kev3")
    assert len(drv.calls) == before

    # Names are cut to 15 characters before classification.
    assert "abcdefghijklmno is not a ZNQ WLAN interface! \n" in sh.cmd("wlan freq abcdefghijklmnopqr")
    assert "Error:No such file or directory" in prog.stderr
    assert prog.running()


def test_exported_symbols():
    """The records and callbacks the maker's tools look up by name."""
    out = subprocess.run(["nm", "-D", "--defined-only", VORLIND], capture_output=True, text=True,
                         check=True).stdout
    kinds = {parts[2]: parts[1] for parts in (l.split() for l in out.splitlines()) if len(parts) == 3}
    assert kinds.get("wlanManagerMenuItem") in ("D", "R")
    assert kinds.get("wlanManagerListenInitCB") == "T"
    assert kinds.get("nlrdS") in ("B", "D")


def test_driver_messages_are_drained_and_a_read_error_reopens(tb_host):
    drv = WlanDriver(tb_host.sim)
    p = tb_host.program(PROBE, "listen", "2", env=LOG_ALL).start()
    # Push only once the program has its socket (its bind has returned).
    p.wait_output("listen fd=")
    assert "listen fd=-1" not in p.stdout, p.stdout
    bind = tb_host.sim.wait_for(lambda r: r.kind == "bind" and r.proto == PROTO)
    assert drv.push(bind.port_id, b"\x14\x00\x00\x00\x07\x00\x00\x00" + bytes(12))
    p.wait_output("ENTER wlanManagerReadBufCB", stream="stderr")
    # An empty datagram reads as end of data: the socket is made anew.
    assert drv.push(bind.port_id, b"")
    p.wait_output("wlanManagerReadBufCB: Read error!", stream="stderr")
    tb_host.sim.wait_for(lambda r: r.kind == "bind" and r.proto == PROTO and r.seq > bind.seq)
    assert p.wait(10) == 0
    assert re.search(r"listen end fd=\d+", p.stdout), p.stdout
    assert p.stderr.count("Read error!") == 1
