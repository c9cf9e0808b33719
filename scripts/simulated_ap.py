#!/usr/bin/python3
"""A simulated access point built on the testbed, with the road of each event.

One namespace holds the box: br-lan with a switch port (eth1) and two WLAN
ports, wlan0 (2.4 GHz) and wlan1 (5 GHz). The switch and WLAN drivers are
simulated, the snooper follows the kernel bridge's own MDB, and three hosts
in their own namespaces (a wired one and one behind each radio) join and
leave groups with real IGMP and MLD reports. vorlind programs the switch and
the radios, pellwick admits stations on wlan0 against a local FreeRADIUS,
obeldiag writes a trace configuration for a recording ventuctl, and quarlen
prints the access point. Every line of the log is read back from what the
simulated platform recorded, not from what was meant to happen.

Afterwards vorlind's shell is relayed to the host's 127.0.0.1:<port> until
SIGINT or SIGTERM. With --check the road is asserted instead: exit status 0
when every event arrived where it must, 1 with the reasons otherwise.
"""
import argparse
import ipaddress
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import struct
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

BRIDGE = "br-lan"
SWITCH_PORT = "eth1"
RADIOS = (("wlan0", "phy0", 2412, "2.4 GHz"), ("wlan1", "phy1", 5180, "5 GHz"))
SHELL_PORT = 10000
VORLIND_CONF = "/etc/vorlind.conf"
PELLWICK_CONF = "/etc/pellwick.conf"
RADIUS_PORT = 1812
DIAG_PORT = 2500
EVENT_TIMEOUT = 15.0

GROUP4 = "239.1.1.1"
GROUP6 = "ff0e::1:1"
# name, port, MAC, address, groups it joins. Fixed MACs keep the output the
# same from run to run.
HOSTS = (
    ("host1", SWITCH_PORT, "02:50:00:00:00:11", "192.168.50.11/24", (GROUP4,)),
    ("host2", "wlan0", "02:50:00:00:00:12", "192.168.50.12/24", (GROUP4,)),
    ("host3", "wlan1", "02:50:00:00:00:13", "192.168.50.13/24", (GROUP6,)),
)
WIRED_PORT_MAP = 0x02   # where the switch learned host1's address

STA_ACCEPTED = "02:11:22:33:44:55"
STA_REJECTED = "02:66:77:88:99:aa"
STA_5G = "02:55:00:00:00:01"

WLAN_PROTO = 31
WLAN_MSG_FORWARD_TABLE = 7
# What the numbers on the roads are.
SWITCH_REQUESTS = {624: "set group entry", 625: "clear group entry"}
WLAN_MESSAGES = {WLAN_MSG_FORWARD_TABLE: "multicast table"}
IF_GROUP_SIZE = 600
IF_NODE_SIZE = 72

TRACE_CONFIG = "/data/vendor/wifi/obel_trace_config.bin"
TRACE_MAC, TRACE_UMAC = 0x4200, 0x4203
TRACE_HEADER = b"seq_start;\nseq_type:mac_event_trace;\nsink:etr_ddr;\n"
TRACE_MAC0 = b"subsys_cfg_start:mac0;\nsw:0x1, 0x2, 0x3, 0x4, 0x5;\nsubsys_cfg_end:mac0;\n"
TRACE_UMAC_BLOCK = b"subsys_cfg_start:umac;\nusw:0xa, 0xb, 0xc, 0xd, 0xe;\nsubsys_cfg_end:umac;\n"
TRACE_END = b"seq_end;\n"
TOOL_COMMANDS = b"obel_trace_load_config\nobel_trace_start\nquit\n"


class Interrupted(Exception):
    """SIGINT or SIGTERM arrived."""


class Failed(Exception):
    """An event did not arrive where it must."""


def setup_environment(build):
    """Points the testbed at the build tree before it is imported."""
    build = os.path.abspath(build)
    os.environ["TB_BUILD_DIR"] = build
    os.environ.setdefault("TB_SOURCE_DIR", SOURCE_DIR)
    if "TB_SANITIZE" not in os.environ:
        sanitize = "0"
        try:
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                for line in f:
                    if line.startswith("SANITIZE:") and line.strip().split("=", 1)[1].upper() in ("ON", "1", "TRUE"):
                        sanitize = "1"
        except OSError:
            pass
        os.environ["TB_SANITIZE"] = sanitize
    sys.path.insert(0, os.path.join(SOURCE_DIR, "testbed", "python"))
    return build


def eventually(check, timeout=EVENT_TIMEOUT):
    """True once `check()` holds, False when the timeout passes first."""
    from testbed.core.waits import wait_until
    try:
        return wait_until(check, timeout)
    except AssertionError:
        return False


class Log:
    """The readable log: one line per event road, and the misses. Lines are
    wrapped to the terminal; a road breaks between its steps."""

    def __init__(self):
        self.misses = []
        self.lines = []
        self.width = max(60, shutil.get_terminal_size((100, 24)).columns - 1)

    def _print(self, text):
        self.lines.append(text)
        print(text, flush=True)

    def line(self, text, indent="    "):
        # Only the first line is ours; what follows is a program's own
        # output, kept as it was written.
        text, newline, verbatim = text.partition("\n")
        lead = text[:len(text) - len(text.lstrip())]
        for piece in textwrap.wrap(text, self.width, initial_indent="", subsequent_indent=lead + indent,
                                   break_on_hyphens=False, break_long_words=False) or [""]:
            self._print(piece if piece.startswith(lead) else lead + piece)
        if newline:
            self._print(verbatim)

    def road(self, steps):
        out = steps[0]
        for step in steps[1:]:
            if len(out) + 4 + len(step) > self.width:
                self.line(out)
                out = "    -> " + step
            else:
                out += " -> " + step
        self.line(out, indent="       ")

    def note(self, text):
        """Says what the next pause is for, while it lasts."""
        self.line("... " + text)

    def miss(self, what):
        self.misses.append(what)
        self.line("   MISSING: " + what)


# ------------------------------------------------------------------ hosts
class Host:
    """A named host on the far end of one br-lan port, with its groups."""

    def __init__(self, name, port, mac, address, groups):
        from testbed.peers.lanhost import LanHost
        self.name = name
        self.groups = groups
        self.fixed_mac = mac
        self.ipv6 = any(":" in g for g in groups)
        self.lan = LanHost(port, address, ipv6=self.ipv6)
        self.port = port
        self.ns = self.lan.ns
        self.joiner = None

    @property
    def solicited_node(self):
        """The IPv6 group its link-local address joins on its own."""
        low = bytes(int(x, 16) for x in self.mac.split(":")[3:])
        return str(ipaddress.IPv6Address(b"\xff\x02" + bytes(9) + b"\x01\xff" + low))

    @property
    def mac(self):
        return self.lan.mac

    def connect(self, box):
        box.ns.ip("link", "set", self.lan.ifname, "address", self.fixed_mac)
        self.lan.connect(box.ns)

    def join(self):
        try:
            self.joiner = self.lan.join(*self.groups)
        except RuntimeError as e:
            raise Failed("%s %s" % (self.name, e))

    def leave(self):
        if self.joiner is not None:
            self.lan.leave(self.joiner)
            self.joiner = None

    def close(self):
        self.joiner = None
        self.lan.close()


# ------------------------------------------------------- reading the log
def wlan_tables(sim, start=0):
    """[(ifindex, payload)] of every forwarding-table message to the radios."""
    out = []
    for r in sim.log[start:]:
        if r.kind == "send" and r.proto == WLAN_PROTO and len(r.data) >= 16:
            _, typ, flags, _, _ = struct.unpack_from("=IHHII", r.data)
            if typ == WLAN_MSG_FORWARD_TABLE:
                out.append((flags, bytes(r.data[16:])))
    return out


def table_groups(payload):
    """{group: [listener MACs]} of one interface table."""
    count = struct.unpack_from("=I", payload)[0] if len(payload) >= 4 else 0
    out = {}
    for i in range(count):
        g = payload[4 + IF_GROUP_SIZE * i:4 + IF_GROUP_SIZE * (i + 1)]
        if len(g) < 24:
            break
        ipv4 = struct.unpack_from("=I", g)[0] == socket.htons(0x0800)
        addr = ipaddress.IPv4Address(g[4:8]) if ipv4 else ipaddress.IPv6Address(g[4:20])
        nodes = struct.unpack_from("=I", g, 20)[0]
        out[str(addr)] = [":".join("%02x" % b for b in g[24 + IF_NODE_SIZE * n:30 + IF_NODE_SIZE * n])
                          for n in range(min(nodes, 8))]
    return out


class Road:
    """Turns the request log since a mark into the steps of one event."""

    def __init__(self, box):
        self.box = box

    def multicast(self, start, group):
        from testbed.peers.snooper import (EVENT_MDB_UPDATED, MDB_ENTRY_SIZE, MSG_GET_MDB, MSG_SET_FLOOD_TABLE, HEADER,
                                           Message, flood_entries, group_text)
        from testbed.peers.switch_driver import REQ_GROUP_CLEAR, REQ_GROUP_SET, decode_entry
        box = self.box
        steps = []

        # Each step once, where it first happened: how often the kernel
        # repeats a report is timing, not road.
        def add(step):
            if step not in steps:
                steps.append(step)

        for r in box.sim.log[start:]:
            if r.proto == 23 and r.kind in ("send", "deliver") and len(r.data) >= HEADER.size:
                m = Message(r.data)
                if r.kind == "deliver" and m.type == EVENT_MDB_UPDATED and m.bridge == BRIDGE:
                    add("snooper event %d (MDB updated)" % m.type)
                elif r.kind == "send" and m.type == MSG_GET_MDB and m.bridge == BRIDGE:
                    add("vorlind asks for the MDB (snooper message %d)" % m.type)
                elif r.kind == "deliver" and m.type == MSG_GET_MDB and m.bridge == BRIDGE:
                    n = min(m.bytes_returned, len(m.payload)) // MDB_ENTRY_SIZE
                    entries = sorted("%s at %s" % (group_text(e[:20]), box.port_name(struct.unpack_from("=I", e, 20)[0]))
                                     for e in (m.payload[i * MDB_ENTRY_SIZE:(i + 1) * MDB_ENTRY_SIZE]
                                               for i in range(n)))
                    add("MDB: %s" % (", ".join(entries) if entries else "empty"))
                elif r.kind == "send" and m.type == MSG_SET_FLOOD_TABLE and m.bridge == BRIDGE:
                    ports = dict(flood_entries(m.payload)).get(group)
                    names = ",".join(sorted(box.port_name(i) for i in ports)) if ports else "no port"
                    add("flood table to the snooper (message %d): %s to %s" % (m.type, group, names))
            elif r.kind == "switch" and r.words[0] in (REQ_GROUP_SET, REQ_GROUP_CLEAR) and 3 in r.records:
                e = decode_entry(r.records[3])
                if e.group == group:
                    add("switch request %d (%s) port map 0x%02x vlan %d"
                        % (r.words[0], SWITCH_REQUESTS[r.words[0]], e.port_map, e.vlan))
            elif r.kind == "send" and r.proto == WLAN_PROTO and len(r.data) >= 16:
                _, typ, flags, _, _ = struct.unpack_from("=IHHII", r.data)
                if typ != WLAN_MSG_FORWARD_TABLE:
                    continue
                port = box.port_name(flags)
                payload = bytes(r.data[16:])
                what = "WLAN message type %d (%s) to %s" % (typ, WLAN_MESSAGES[typ], port)
                if not payload:
                    add(what + ": empty, table cleared")
                    continue
                listeners = table_groups(payload).get(group)
                if listeners:
                    add("%s: %s <- %s" % (what, group, ",".join(sorted(listeners))))
                else:
                    add("%s: without %s" % (what, group))
        return steps


def mdb_answers(log, port_name, start=0):
    """[(index, {group: set of ports})] of every MDB answer to vorlind about
    br-lan in the request log since start."""
    from testbed.peers.snooper import HEADER, MDB_ENTRY_SIZE, MSG_GET_MDB, Message, group_text
    out = []
    for i, r in enumerate(log[start:], start):
        if r.proto != 23 or r.kind != "deliver" or len(r.data) < HEADER.size:
            continue
        m = Message(r.data)
        if m.type != MSG_GET_MDB or m.bridge != BRIDGE:
            continue
        groups = {}
        n = min(m.bytes_returned, len(m.payload)) // MDB_ENTRY_SIZE
        for e in (m.payload[k * MDB_ENTRY_SIZE:(k + 1) * MDB_ENTRY_SIZE] for k in range(n)):
            groups.setdefault(group_text(e[:20]), set()).add(port_name(struct.unpack_from("=I", e, 20)[0]))
        out.append((i, groups))
    return out


# ------------------------------------------------------------------ the box
class Box:
    def __init__(self, build, workdir, relay_port, log):
        from testbed.core import Testbed
        self.build = build
        self.workdir = workdir
        self.relay_port = relay_port
        self.log = log
        self.hosts = []
        self.closers = []
        self.tb = Testbed(os.path.join(workdir, "ap"))
        self.closers.append(self.tb.close)
        self.ns = self.tb.netns
        self.sim = self.tb.sim
        self.road = Road(self)
        self._names = {}

    def port_name(self, ifindex):
        if ifindex not in self._names:
            for name in (SWITCH_PORT,) + tuple(r[0] for r in RADIOS):
                self._names[self.ns.ifindex(name)] = name
        return self._names.get(ifindex, "if%d" % ifindex)

    def close(self):
        for h in self.hosts:
            try:
                h.close()
            except Exception as e:  # keep removing the rest
                print("cleanup of %s: %s" % (h.name, e), file=sys.stderr)
        for fn in reversed(self.closers):
            try:
                fn()
            except Exception as e:
                print("cleanup: %s" % e, file=sys.stderr)

    # -- set-up
    def lay_out(self):
        from testbed.peers.kernel_mdb import KernelMdb
        from testbed.peers.pellwick_driver import PellwickDriver
        from testbed.peers.snooper import Snooper
        from testbed.peers.switch_driver import SwitchDriver
        from testbed.peers.wlan_driver import WlanDriver
        ns = self.ns
        ns.add_bridge(BRIDGE)
        ns.add_veth(SWITCH_PORT, SWITCH_PORT + "p", master=BRIDGE)
        for name, _, _, _ in RADIOS:
            ns.add_veth(name, name + "p", master=BRIDGE)
        self.snooper = Snooper(self.sim)
        self.switch = SwitchDriver(self.sim)
        self.radios = WlanDriver(self.sim, self.tb.view)
        for name, phy, mhz, _ in RADIOS:
            self.radios.add(name, phy=phy, mhz=mhz)
        self.stations = PellwickDriver(self.sim, "wlan0")
        for name, port, mac, address, groups in HOSTS:
            self.hosts.append(Host(name, port, mac, address, groups))   # known to close() at once
            self.hosts[-1].connect(self)
        self.switch.set_ports(self.host("host1").mac, WIRED_PORT_MAP)
        self.tb.view.file(VORLIND_CONF, "[INTERFACE]\nSwitchDevice=%s\nWifiDevice=%s\n"
                          % (SWITCH_PORT, ",".join(r[0] for r in RADIOS)))
        self.follower = KernelMdb(self.snooper, ns)
        self.closers.append(self.follower.close)
        self.log.line("box (namespace %s): bridge %s with %s (switch port), %s" % (
            ns.name, BRIDGE, SWITCH_PORT, ", ".join("%s (%s radio %s)" % (r[0], r[3], r[1]) for r in RADIOS)))
        for h in self.hosts:
            self.log.line("%s %s behind %s (namespace %s, interface %s)" % (h.name, h.mac, h.port, h.ns.name,
                                                                          h.lan.ifname))
            if h.ipv6:
                self.log.line("    %s speaks IPv6, so it joins the solicited-node group %s of its "
                              "link-local address on its own: the MDB lists it next to the groups "
                              "joined on purpose" % (h.name, h.solicited_node))

    def host(self, name):
        return next(h for h in self.hosts if h.name == name)

    def start_vorlind(self):
        from testbed.core import paths
        from testbed.peers.snooper import MSG_GET_MDB
        mark = self.snooper.mark()
        self.log.note("starting vorlind -d -C %s; waiting for it to enable snooping and ask for the MDB"
                      % VORLIND_CONF)
        # The daemons' status folders are the run's own, not the host's /run.
        self.tb.view.dir("/run/vorlind")
        self.vorlind = self.tb.start(paths.build_path("vorlind", "vorlind"), "-d", "-C", VORLIND_CONF)
        self.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == BRIDGE, timeout=15,
                                   start=mark)
        self.log.line("vorlind -d -C %s: snooping enabled on %s, first MDB query answered"
                      % (VORLIND_CONF, BRIDGE))

    def start_pellwick(self):
        from testbed.core import paths
        from testbed.peers.radius import FreeRadius, RadiusUser
        # Made fresh for every run: nothing of the kind is kept in a file.
        self.secret = secrets.token_hex(12)
        self.password = secrets.token_hex(12)
        users = [RadiusUser(user_name(STA_ACCEPTED), self.password, reply_message="welcome"),
                 RadiusUser(user_name(STA_REJECTED), self.password, accept=False, reply_message="not here")]
        self.radius = FreeRadius(os.path.join(self.workdir, "radius"), self.ns, "127.0.0.1", RADIUS_PORT,
                                 self.secret, users)
        self.log.note("starting FreeRADIUS on 127.0.0.1:%d with two users: %s (accepted), %s (rejected)"
                      % (RADIUS_PORT, user_name(STA_ACCEPTED), user_name(STA_REJECTED)))
        self.radius.start()
        self.closers.append(self.radius.stop)
        self.tb.view.file(PELLWICK_CONF, "\n".join([
            "radius_primary_server 127.0.0.1",
            "radius_primary_port %d" % RADIUS_PORT,
            "radius_primary_secret " + self.secret,
            "radius_primary_password " + self.password,
            "radius_request_retries 3",
            "radius_request_timeout 1",
            "radius_log_level 7",
            "radius_log_stdout 1",
        ]) + "\n", 0o600)
        self.log.note("starting pellwick wlan0; it puts the driver's access list in deny mode and "
                      "flushes it, pausing a few seconds between the steps as the driver needs")
        self.tb.view.dir("/run/pellwick")
        self.pellwick = self.tb.start(paths.build_path("pellwick", "pellwick"), "wlan0")
        self.stations.wait_for(("stainfo",), timeout=20)
        self.pellwick.wait_output("process timeout event", timeout=15)
        self.log.line("pellwick wlan0: deny mode set, deny list flushed, associated stations scanned")

    def start_obeldiag(self):
        from testbed.core import paths
        from testbed.peers import coresight, diag_host
        from testbed.core.runner import Program
        from testbed.core.view import FsView
        base = os.path.join(self.workdir, "obeldiag")
        self.diag_view = FsView(base)
        self.trace_tree = coresight.CoresightTree(os.path.join(base, "coresight"))
        self.diag_view.bind(self.trace_tree.root, coresight.DEVICES)
        self.wifi = os.path.join(base, "wifi")
        os.makedirs(self.wifi)
        self.diag_view.bind(self.wifi, "/data/vendor/wifi")
        from testbed.peers.ventuctl import BIN_DIR, Ventuctl
        self.ventuctl = Ventuctl(self.diag_view)
        env = {"PATH": BIN_DIR + ":/usr/sbin:/usr/bin:/bin", "DIAG_UDP_PORT": str(DIAG_PORT)}
        self.obeldiag = Program([paths.build_path("obeldiag", "obeldiag")], base, self.diag_view, None, self.ns,
                                env=env, preload=False)
        self.log.note("starting obeldiag; waiting for the trace configuration's header it writes at start")
        self.obeldiag.start()
        self.closers.append(lambda: self.obeldiag.stop(signal.SIGTERM, timeout=3.0))
        config = os.path.join(self.wifi, os.path.basename(TRACE_CONFIG))
        if not eventually(lambda: os.path.isfile(config) and os.path.getsize(config) == len(TRACE_HEADER)
                          or not self.obeldiag.running()) or not self.obeldiag.running():
            raise Failed("obeldiag did not start:\n" + self.obeldiag.report())
        self.diag = diag_host.DiagClient(DIAG_PORT, sock=self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.closers.append(self.diag.close)
        self.log.line("obeldiag on diag port %d: %s written at start, the tool's commands go on its standard input"
                      % (DIAG_PORT, TRACE_CONFIG))

    def install_ap(self):
        """quarlen's access point: radios, VAPs and stations of its own
        simulator (its requests share codes with the other drivers')."""
        from testbed.peers.ap_driver import AccessPoint, Radio, Station, Vap
        from testbed.core.sim import Simulator
        from testbed.core.view import FsView
        base = os.path.join(self.workdir, "quarlen")
        self.ap_sim = Simulator(base)
        self.closers.append(self.ap_sim.close)
        self.ap_view = FsView(base)
        # HE rates of two spatial streams: 20 MHz on 2.4 GHz, 160 MHz on 5 GHz
        sta_2g = Station(STA_ACCEPTED, 1, tx_rate=229400, rx_rate=206500, phy_mode=23, chan_width=0)
        sta_5g = Station(STA_5G, 2, tx_rate=1921500, rx_rate=1729400, phy_mode=31, chan_width=3)
        ath0 = Vap("ath0", "06:aa:bb:cc:dd:01", 11, parent="wifi0", stations=[sta_2g])
        ath1 = Vap("ath1", "06:aa:bb:cc:dd:02", 21, parent="wifi1", stations=[sta_5g])
        # counters that make sense to a reader, unlike the offset pattern
        self.ap = AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=[ath0]),
                               Radio("wifi1", "00:03:7f:00:00:20", 2, vaps=[ath1])], counters="realistic")
        self.ap_env = self.ap.install(self.ap_sim, self.ap_view, self.ns)
        self.closers.append(self.ap.close)

    def quarlen_by_hand(self, argv):
        """What `quarlen ARGS` prints against the simulated access point,
        for a line of the relayed shell."""
        from testbed.core import paths
        from testbed.core.runner import Program
        if getattr(self, "ap_env", None) is None:
            return "quarlen: the simulated access point is not up yet\n"
        with self.quarlen_lock:
            p = Program([paths.build_path("quarlen", "quarlen")] + argv, os.path.join(self.workdir, "quarlen"),
                        self.ap_view, self.ap_sim, self.ns, env=self.ap_env)
            status = p.run(30.0)
            out = p.stdout + p.stderr
        return out + ("" if not out or out.endswith("\n") else "\n") + "(quarlen exit status %s)\n" % status

    def status_by_hand(self, program, argv):
        """What `vorlind -s` or `pellwick -s IFNAME` prints for a line of the
        relayed shell; nothing else of those command lines is run from there."""
        from testbed.core import paths
        if not argv or argv[0] != "-s" or len(argv) > (1 if program == "vorlind" else 2):
            return "%s: only '%s' runs here\n" % (program, "vorlind -s" if program == "vorlind" else
                                                  "pellwick -s IFNAME")
        p = self.tb.run(paths.build_path(program, program), *argv, timeout=10.0)
        out = p.stdout + p.stderr
        return out + ("" if not out or out.endswith("\n") else "\n") + "(%s exit status %s)\n" % (
            program, p.returncode)

    def statuses(self):
        """A short summary of both daemons' status documents, checked
        against what the run did."""
        from testbed.core import paths
        docs = {}
        for program, argv in (("vorlind", ["-s"]), ("pellwick", ["-s", "wlan0"])):
            p = self.tb.run(paths.build_path(program, program), *argv, timeout=10.0)
            try:
                docs[program] = json.loads(p.stdout) if p.returncode == 0 else None
            except ValueError:
                docs[program] = None
            if docs[program] is None:
                self.log.miss("%s %s: status %s, %r" % (program, " ".join(argv), p.returncode,
                                                       (p.stdout + p.stderr)[:300]))
        vorlind, pellwick = docs["vorlind"], docs["pellwick"]
        if vorlind is not None:
            bridges = vorlind.get("bridges", [])
            self.log.line("vorlind -s: %s" % "; ".join(
                "%s with %d MDB entries, %d ports" % (b.get("name"), len(b.get("mdb", [])), len(b.get("ports", [])))
                for b in bridges))
            counters = vorlind.get("counters", {})
            self.log.line("    counters: " + ", ".join("%s %s" % (k, counters[k]) for k in
                                                        ("events", "passes", "mdb_queries", "switch_requests",
                                                         "radio_requests") if k in counters))
            if BRIDGE not in [b.get("name") for b in bridges]:
                self.log.miss("vorlind -s does not list %s" % BRIDGE)
        if pellwick is not None:
            stations = pellwick.get("stations", {}).get("list", [])
            self.log.line("pellwick -s wlan0: " + ", ".join(
                "%s %s" % (s.get("mac"), s.get("state")) for s in stations))
            macs = [s.get("mac", "").lower() for s in stations]
            for mac in (STA_ACCEPTED, STA_REJECTED):
                if mac.lower() not in macs:
                    self.log.miss("pellwick -s wlan0 does not list station %s" % mac)
            if self.secret in json.dumps(pellwick):
                self.log.miss("pellwick -s wlan0 shows the RADIUS secret")

    def start_relay(self):
        if self.relay_port is None:
            return
        self.quarlen_lock = threading.Lock()
        # Taken first, so that a busy port is told before anything starts.
        try:
            self.relay = Relay(self.ns, self.relay_port, SHELL_PORT, {"quarlen": self.quarlen_by_hand,
                               "vorlind": lambda argv: self.status_by_hand("vorlind", argv),
                               "pellwick": lambda argv: self.status_by_hand("pellwick", argv)})
        except OSError as e:
            raise Failed("cannot listen on 127.0.0.1:%d (%s): choose another with --port, or --no-relay"
                         % (self.relay_port, e.strerror))
        self.closers.append(self.relay.close)

    # -- the events
    def multicast_event(self, verb, host, group, check):
        mark = len(self.sim.log)
        if verb == "join":
            host.join()
        else:
            host.leave()
        ok = eventually(check)
        if ok:
            # The updaters that follow the last wanted request land too.
            self.snooper.settle()
        self.log.road(["%s %s from %s (%s)" % (verb, group, host.name, host.port)]
                      + self.road.multicast(mark, group))
        if not ok:
            self.log.miss("%s %s from %s did not reach %s" % (verb, group, host.name, check.__doc__))

    def live_roads(self, mark, mdb):
        """Prints the road of every MDB change since mark that no script made
        (a join or leave by hand in a host's namespace). mdb is the MDB as
        last printed; returns the new mark and MDB."""
        from testbed.peers.snooper import EVENT_MDB_UPDATED, HEADER, Message
        end = len(self.sim.log)
        if not any(r.proto == 23 and r.kind == "deliver" and len(r.data) >= HEADER.size
                   and Message(r.data).type == EVENT_MDB_UPDATED and Message(r.data).bridge == BRIDGE
                   for r in self.sim.log[mark:end]):
            return mark, mdb
        # The updaters that follow the MDB answer land too; a vorlind that
        # does not answer shows as a shorter road (and ends the run if it died).
        try:
            self.snooper.settle()
        except AssertionError:
            pass
        answers = mdb_answers(self.sim.log, self.port_name, mark)
        if not answers:
            return mark, mdb
        now = answers[-1][1]
        for group in sorted(set(mdb) | set(now)):
            before, after = mdb.get(group, set()), now.get(group, set())
            for verb, ports in (("join", after - before), ("leave", before - after)):
                if ports:
                    self.log.road(["%s %s at %s (live)" % (verb, group, ",".join(sorted(ports)))]
                                  + self.road.multicast(mark, group))
        return len(self.sim.log), now

    def listens(self, port, group, mac):
        idx = self.ns.ifindex(port)
        tables = [p for i, p in wlan_tables(self.sim) if i == idx]
        return bool(tables) and mac in table_groups(tables[-1]).get(group, [])

    def listening_2g(self):
        """the wlan0 table and the flood table"""
        return self.listens("wlan0", GROUP4, self.host("host2").mac) and "wlan0" in self.flooded(GROUP4)

    def flooded(self, group):
        entries = dict(self.snooper.flood.get(BRIDGE, []))
        return sorted(self.port_name(i) for i in entries.get(group, []))

    def multicast(self):
        from testbed.peers.switch_driver import Entry
        h1, h2, h3 = (self.host(n) for n in ("host1", "host2", "host3"))

        def wired_join():
            """the switch and the flood table"""
            return (Entry("*", GROUP4, WIRED_PORT_MAP, 1) in self.switch.entries()
                    and SWITCH_PORT in self.flooded(GROUP4))

        def radio5g_join():
            """the wlan1 table and the flood table"""
            return self.listens("wlan1", GROUP6, h3.mac) and "wlan1" in self.flooded(GROUP6)

        def wired_leave():
            """the switch (group cleared) and the flood table"""
            return (not any(e.group == GROUP4 for e in self.switch.entries())
                    and SWITCH_PORT not in self.flooded(GROUP4))

        def radio2g_leave():
            """the wlan0 table (cleared) and the flood table"""
            return not self.listens("wlan0", GROUP4, h2.mac) and "wlan0" not in self.flooded(GROUP4)

        def radio5g_leave():
            """the wlan1 table (without the group) and the flood table"""
            return not self.listens("wlan1", GROUP6, h3.mac) and "wlan1" not in self.flooded(GROUP6)

        self.multicast_event("join", h1, GROUP4, wired_join)
        self.multicast_event("join", h2, GROUP4, self.listening_2g)
        self.multicast_event("join", h3, GROUP6, radio5g_join)
        self.multicast_event("leave", h1, GROUP4, wired_leave)
        self.multicast_event("leave", h2, GROUP4, radio2g_leave)
        self.multicast_event("leave", h3, GROUP6, radio5g_leave)
        if not self.follower.events:
            self.log.miss("no MDB-updated event came from the kernel's notifications")

    def station(self, mac, accepted):
        from testbed.core import rtnl
        from testbed.peers.pellwick_driver import mac_bytes
        done = ("authorize", mac) if accepted else ("kick", mac)
        verdict = "Access-Accept" if accepted else "Access-Reject"
        self.tb.wireless_event("wlan0", rtnl.iw_registered(mac_bytes(mac)))
        try:
            self.stations.wait_for(done, timeout=EVENT_TIMEOUT)
            self.pellwick.wait_output("%s processed for %s\n" % (verdict, mac), timeout=EVENT_TIMEOUT)
        except AssertionError:
            pass
        ops = [op for op in self.stations.snapshot() if len(op) > 1 and op[-1] == mac]
        names = {"unauthorize": "unauthorized", "addmac": "denied", "kick": "kicked",
                 "delmac": "deny lifted", "authorize": "authorized"}
        steps = ["station %s registers on wlan0" % mac]
        before = [names.get(op[0], op[0]) for op in ops[:3]]
        after = [names.get(op[0], op[0]) for op in ops[3:]]
        if before:
            steps.append("pellwick: " + ", ".join(before))
        marker = "sending access-request %s to " % mac
        servers = [l.lower().split(marker, 1)[1].split(",", 1)[0] for l in self.pellwick.stdout.splitlines()
                   if marker in l.lower()]
        if servers:
            steps.append("Access-Request to %s%s" % (", ".join(sorted(set(servers))),
                                                     " x%d" % len(servers) if len(servers) > 1 else ""))
        logins = [res for res, user in self.radius.logins() if user == user_name(mac)]
        if logins:
            steps.append("FreeRADIUS: login %s" % logins[-1])
        if "%s processed for %s\n" % (verdict, mac) in self.pellwick.stdout:
            steps.append(verdict)
        if after:
            steps.append("driver: " + ", ".join(after))
        steps.append("admitted" if mac in self.stations.authorized else "kept out (on the deny list)"
                     if mac in self.stations.deny else "neither admitted nor denied")
        self.log.road(steps)
        want = ["unauthorize", "addmac", "kick"] + (["delmac", "authorize"] if accepted else [])
        if [op[0] for op in ops] != want:
            self.log.miss("station %s: driver saw %s, wanted %s" % (mac, [op[0] for op in ops], want))
        if logins != (["ok"] if accepted else ["incorrect"]):
            self.log.miss("station %s: FreeRADIUS logins %s" % (mac, logins))
        if accepted != (mac in self.stations.authorized and mac not in self.stations.deny):
            self.log.miss("station %s: not %s" % (mac, "admitted" if accepted else "kept out"))

    def stations_road(self):
        self.station(STA_ACCEPTED, True)
        self.station(STA_REJECTED, False)

    def trace(self):
        from testbed.peers.diag_host import request
        mac0 = bytes([0]) + struct.pack("<5I", 1, 2, 3, 4, 5) + bytes(20 * 19)
        umac = b"\0" + struct.pack("<5I", 0xA, 0xB, 0xC, 0xD, 0xE) + bytes(20 * 13)
        path = os.path.join(self.wifi, os.path.basename(TRACE_CONFIG))
        steps = []
        answers = []
        for code, payload, what in ((TRACE_MAC, mac0, "MAC 0"), (TRACE_UMAC, umac, "UMAC")):
            before = os.path.getsize(path) if os.path.exists(path) else 0
            try:
                rsp = self.diag.exchange(request(code, payload))
            except TimeoutError:
                rsp = b""
            answers.append(rsp)
            status = rsp[4] if len(rsp) == 5 else None
            grown = (os.path.getsize(path) if os.path.exists(path) else 0) - before
            steps.append("diag 0x%04x (%s) -> obeldiag answers %s, %s +%d bytes"
                         % (code, what, "none" if status is None else status, os.path.basename(path), grown))
        runs = self.ventuctl.runs()
        for run in runs:
            steps.append("ventuctl in %s: %s" % (run["cwd"], run["stdin"].decode(errors="replace").strip()
                                                 .replace("\n", ", ")))
        self.log.road(["trace configuration"] + steps)
        content = open(path, "rb").read() if os.path.exists(path) else b""
        want = TRACE_HEADER + TRACE_MAC0 + TRACE_UMAC_BLOCK
        if answers != [request(TRACE_MAC)[:4] + b"\0", request(TRACE_UMAC)[:4] + b"\0"]:
            self.log.miss("trace commands answered %s" % [a.hex() for a in answers])
        if not content.startswith(want) or not content.endswith(TRACE_END):
            self.log.miss("trace configuration holds %r" % content[:400])
        if len(runs) != 1:
            self.log.miss("ventuctl ran %d times, wanted once" % len(runs))
        else:
            run = runs[0]
            if (run["cwd"] != os.path.dirname(TRACE_CONFIG) or run["stdin"] != TOOL_COMMANDS
                    or (run["config"] or b"") != content):
                self.log.miss("ventuctl was not run in %s on the whole file with its commands"
                              % os.path.dirname(TRACE_CONFIG))

    def quarlen(self):
        from testbed.core import paths
        from testbed.peers.ap_driver import implausible_counters
        from testbed.core.runner import Program
        base = os.path.join(self.workdir, "quarlen")
        self.log.line("quarlen reads a simulated driver of its own, apart from the box's wlan0 and wlan1, "
                      "under that driver's names: radios wifi0 and wifi1; VAP ath0 on wifi0 with station %s "
                      "(the one pellwick admitted), VAP ath1 on wifi1 with station %s" % (STA_ACCEPTED, STA_5G))
        p = Program([paths.build_path("quarlen", "quarlen"), "-a", "-R"], base, self.ap_view, self.ap_sim, self.ns,
                    env=self.ap_env)
        status = p.run(30.0)
        out = p.stdout
        self.quarlen_output = out
        saved = os.path.join(self.build, "simulated-ap-quarlen.txt")
        try:
            with open(saved, "w") as f:
                f.write(out)
        except OSError:
            saved = None
        heads = [l for l in out.splitlines() if "Level Stats" in l]
        self.log.line("quarlen -a -R (status %d, %d lines%s):" % (
            status, len(out.splitlines()), ", all in " + saved if saved else ""))
        for h in heads:
            depth = ("AP", "Radio", "VAP", "Node").index(h.split()[0]) if h.split()[0] in ("AP", "Radio", "VAP",
                                                                                          "Node") else 0
            self.log.line("    " + "  " * depth + h)
        wanted = ["AP Level Stats:", "Radio Level Stats: wifi0", "Radio Level Stats: wifi1",
                  "VAP Level Stats: ath0 (under radio wifi0)", "VAP Level Stats: ath1 (under radio wifi1)",
                  "Node Level Stats: %s (under VAP ath0)" % STA_ACCEPTED,
                  "Node Level Stats: %s (under VAP ath1)" % STA_5G]
        lines = out.splitlines()
        missing = [w for w in wanted if w not in lines]
        if status != 0 or missing or p.stderr:
            self.log.miss("quarlen -a -R: status %d, missing %s, stderr %r" % (status, missing, p.stderr[:300]))
        for fault in implausible_counters(out):
            self.log.miss("quarlen -a -R shows a counter no access point could: " + fault)
        for fault in implausible_band_widths(out):
            self.log.miss("quarlen -a -R: " + fault)

    def report(self, out):
        """Every program's output and the request log, for finding out why."""
        out.write(self.tb.report() + "\n")
        for p in (getattr(self, "obeldiag", None),):
            if p is not None and p.proc is not None:
                out.write(p.report() + "\n")
        out.flush()

    def keep(self, dest, log):
        """Copies every program's output, the configuration files they ran
        with, what obeldiag wrote, the request logs and this log into dest,
        for reading after the run."""
        self.tb.save_record(os.path.join(dest, "box"))
        obeldiag = getattr(self, "obeldiag", None)
        if obeldiag is not None and obeldiag.proc is not None:
            for what in ("stdout", "stderr"):
                with open(os.path.join(dest, "obeldiag.%s" % what), "w") as f:
                    f.write(getattr(obeldiag, what))
        if getattr(self, "ap_sim", None) is not None:
            self.ap_sim.write_log(os.path.join(dest, "quarlen-requests.log"))
        if getattr(self, "quarlen_output", None) is not None:
            with open(os.path.join(dest, "quarlen.stdout"), "w") as f:
                f.write(self.quarlen_output)
        # The configuration files the programs ran with; the RADIUS secret and
        # password are left out (they are made fresh for each run anyway).
        conf = os.path.join(dest, "etc")
        os.makedirs(conf, exist_ok=True)
        for path in (VORLIND_CONF, PELLWICK_CONF):
            try:
                with open(self.tb.view.host_path(path)) as f:
                    text = f.read()
            except OSError:
                continue
            text = re.sub(r"^(radius_\w+_(?:secret|password)) .*$", r"\1 (not kept)", text, flags=re.M)
            with open(os.path.join(conf, os.path.basename(path)), "w") as f:
                f.write(text)
        # What obeldiag wrote: the trace configuration, and the commands each
        # ventuctl run read on its standard input.
        if getattr(self, "diag_view", None) is not None:
            out_dir = os.path.join(dest, "obeldiag")
            os.makedirs(out_dir, exist_ok=True)
            src = os.path.join(self.wifi, os.path.basename(TRACE_CONFIG))
            if os.path.isfile(src):
                shutil.copyfile(src, os.path.join(out_dir, os.path.basename(src)))
            for n, run in enumerate(self.ventuctl.runs()):
                with open(os.path.join(out_dir, "ventuctl-stdin.%d.txt" % n), "wb") as f:
                    f.write(run["stdin"])
        radius = getattr(self, "radius", None)
        if radius is not None and os.path.exists(radius.log_path):
            shutil.copyfile(radius.log_path, os.path.join(dest, "freeradius.log"))
        with open(os.path.join(dest, "simulated-ap.log"), "w") as f:
            f.write("\n".join(log.lines) + "\n")

    def processes_alive(self):
        for p in (self.vorlind, self.pellwick, self.obeldiag):
            if not p.running():
                self.log.miss("%s ended early:\n%s" % (p.name, p.report()))


# Radios of quarlen's access point by band; a 2.4 GHz channel is at most 40 MHz wide.
AP_RADIO_BANDS = {"wifi0": "2.4 GHz", "wifi1": "5 GHz"}
BAND_WIDTH_MAX = {"2.4 GHz": 40, "5 GHz": 160}


def implausible_band_widths(text):
    """Stations of quarlen's text output whose band width their radio's band
    cannot carry, one description each."""
    vap_radio = dict(re.findall(r"^VAP Level Stats: (\S+) \(under radio (\S+)\)$", text, re.M))
    faults = []
    station = band = None
    for line in text.splitlines():
        m = re.match(r"^Node Level Stats: (\S+) \(under VAP (\S+)\)$", line)
        if m:
            station, band = m.group(1), AP_RADIO_BANDS.get(vap_radio.get(m.group(2)))
            continue
        if " Level Stats" in line:
            station = band = None
            continue
        m = re.match(r"^\s*Band Width\s*[:=]?\s*(\d+)", line)
        if m and station and band and int(m.group(1)) > BAND_WIDTH_MAX[band]:
            faults.append("station %s on %s reports a band width of %s MHz" % (station, band, m.group(1)))
    return faults


def user_name(mac):
    return mac.upper().replace(":", "-")


# ------------------------------------------------------------------ relay
class Relay:
    """Accepts on the host's 127.0.0.1:port and joins each connection to the
    shell inside the box's namespace. A line whose first word is one of
    `commands` is answered by commands[word](arguments) instead of the shell."""

    def __init__(self, ns, port, target, commands=None):
        self.ns = ns
        self.target = target
        self.commands = commands or {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._stop_r, self._stop_w = os.pipe()
        self._threads = []
        t = threading.Thread(target=self._accept, name="shell-relay", daemon=True)
        t.start()
        self._threads.append(t)

    def _accept(self):
        while True:
            r, _, _ = select.select([self.listener, self._stop_r], [], [])
            if self._stop_r in r:
                return
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            try:
                inner = self.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
                inner.connect(("127.0.0.1", self.target))
            except OSError as e:
                client.sendall(("vorlind's shell is not reachable: %s\n" % e).encode())
                client.close()
                continue
            t = threading.Thread(target=self._pump, args=(client, inner), daemon=True)
            t.start()
            self._threads.append(t)

    def _from_client(self, pending, client, shell):
        """Forwards the complete lines of pending to the shell, answering our
        own commands itself; returns what is left of an unfinished line."""
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode(errors="replace").strip().split(None, 1)
            if words and words[0] in self.commands:
                try:
                    argv = shlex.split(words[1]) if len(words) > 1 else []
                    answer = self.commands[words[0]](argv)
                except ValueError as e:
                    answer = "%s: %s\n" % (words[0], e)
                client.sendall(answer.encode())
                # An empty line brings the shell's prompt back.
                shell.sendall(b"\n")
            else:
                shell.sendall(line + b"\n")
        return pending

    def _pump(self, a, b):
        pending = b""
        try:
            while True:
                r, _, _ = select.select([a, b, self._stop_r], [], [])
                if self._stop_r in r:
                    return
                for src in r:
                    data = src.recv(65536)
                    if not data:
                        if src is a and pending:
                            b.sendall(pending)
                        return
                    if src is a:
                        pending = self._from_client(pending + data, a, b)
                    else:
                        a.sendall(data)
        except OSError:
            pass
        finally:
            a.close()
            b.close()

    def close(self):
        os.write(self._stop_w, b"x")
        for t in self._threads:
            t.join(2)
        self.listener.close()
        os.close(self._stop_r)
        os.close(self._stop_w)


def relay_answers(port, line, timeout=5.0):
    """What the shell answers to one line through the relay."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        buf = b""
        deadline = time.monotonic() + timeout
        s.settimeout(0.5)
        sent = False
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            except socket.timeout:
                if sent:
                    break
                s.sendall(line.encode() + b"\n")
                sent = True
                banner = len(buf)
        return buf[banner:].decode(errors="replace") if sent else ""
    finally:
        s.close()


# ------------------------------------------------------------------ main
def remove_leftovers():
    """What a run killed without its clean-up (kill -9) left: the processes
    and namespaces of the box and its hosts, and its work folder."""
    from testbed.core.netns import remove_stale
    remove_stale()
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.match(r"^simulated-ap-(\d+)-\w+$", name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def port_number(text):
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError("wants a port number from 0 to 65535, not %r" % text)
    return int(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description="A simulated access point on the testbed.")
    ap.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"), help="build tree (default: build/)")
    ap.add_argument("--check", action="store_true", help="assert the road of every event, then exit")
    ap.add_argument("--port", type=port_number, default=SHELL_PORT,
                    help="host port of the shell relay (default 10000, 0: any free port)")
    ap.add_argument("--no-relay", action="store_true", help="do not relay vorlind's shell to the host")
    ap.add_argument("--keep", metavar="DIR", help="keep every program's output and the request log in DIR")
    args = ap.parse_args(argv)
    if args.keep:
        args.keep = os.path.abspath(args.keep)
    if os.geteuid() != 0:
        print("simulated_ap: needs root (network namespaces and private filesystem views)", file=sys.stderr)
        return 2
    if args.keep:
        try:
            os.makedirs(args.keep, exist_ok=True)
        except OSError as e:
            print("simulated_ap: cannot create %s: %s" % (args.keep, e.strerror), file=sys.stderr)
            return 2
    build = setup_environment(args.build)
    for prog in ("vorlind/vorlind", "pellwick/pellwick", "obeldiag/obeldiag", "quarlen/quarlen",
                 "testbed/libtb_preload.so"):
        if not os.path.exists(os.path.join(build, prog)):
            print("simulated_ap: %s is not built in %s" % (prog, build), file=sys.stderr)
            return 2

    def interrupted(signum, frame):
        raise Interrupted()

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    log = Log()
    remove_leftovers()
    workdir = tempfile.mkdtemp(prefix="simulated-ap-%d-" % os.getpid())
    box = None
    status = 0
    try:
        box = Box(build, workdir, None if args.no_relay else args.port, log)
        box.start_relay()
        box.lay_out()
        box.install_ap()
        box.start_vorlind()
        box.start_pellwick()
        box.start_obeldiag()
        log.line("-- multicast: hosts join and leave, the road of each report")
        box.multicast()
        log.line("-- stations on wlan0")
        box.stations_road()
        log.line("-- trace configuration through the diag port")
        box.trace()
        log.line("-- access point statistics")
        box.quarlen()
        log.line("-- status of the daemons")
        box.statuses()
        if not args.no_relay:
            answer = relay_answers(box.relay.port, "md p").strip()
            log.line("shell relay 127.0.0.1:%d: 'md p' answers %s"
                     % (box.relay.port, answer.splitlines()[0] if answer else "nothing"))
            if not answer:
                log.miss("vorlind's shell gave no answer through the relay")
        box.processes_alive()
        if log.misses:
            log.line("%d event(s) did not arrive where they must" % len(log.misses))
            if args.check:
                box.report(sys.stderr)
        if args.check:
            status = 1 if log.misses else 0
            log.line("check %s" % ("passed" if status == 0 else "FAILED"))
            return status
        # Something for the tables to show while the shell is explored.
        box.multicast_event("join", box.host("host2"), GROUP4, box.listening_2g)
        log.line("host2 stays a member of %s" % GROUP4)
        log.line("a join or leave made by hand in a host's namespace (ip netns exec NAME ...) prints its road")
        if args.no_relay:
            log.line("running without a shell relay; Ctrl-C to stop")
        else:
            log.line("vorlind's shell: nc 127.0.0.1 %d   (try: md p | mc iffwd | wlan freq wlan0)" % box.relay.port)
            log.line("    a line 'quarlen ARGS' there runs quarlen against the simulated access point, "
                     "e.g. quarlen -a -R -j; 'vorlind -s' and 'pellwick -s wlan0' print their status")
            log.line("Ctrl-C to stop")
        answers = mdb_answers(box.sim.log, box.port_name)
        mark, mdb = len(box.sim.log), answers[-1][1] if answers else {}
        while True:
            time.sleep(1)
            mark, mdb = box.live_roads(mark, mdb)
            for p in (box.vorlind, box.pellwick, box.obeldiag):
                if not p.running():
                    log.line("%s ended (status %s); stopping" % (p.name, p.proc.poll()))
                    print(p.report(), file=sys.stderr)
                    return 1
    except Interrupted:
        log.line("stopping")
        return status if args.check else 0
    except Failed as e:
        log.line("FAILED: %s" % e)
        return 1
    except Exception as e:
        log.line("FAILED: %s: %s" % (type(e).__name__, e))
        if box is not None:
            box.report(sys.stderr)
        return 1
    finally:
        # A second signal during the clean-up must not cut it short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if box is not None and args.keep:
            try:
                box.keep(args.keep, log)
                log.line("outputs, configuration files and request logs kept in %s" % args.keep)
            except OSError as e:
                print("simulated_ap: keeping the output in %s failed: %s" % (args.keep, e), file=sys.stderr)
        if box is not None:
            box.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
