"""pellwick's operator services end to end: Dynamic Authorization from the
real radclient, accounting stored by FreeRADIUS's detail writer, the
identification attributes a FreeRADIUS policy keys on, Session-Timeout, and
a dead primary probed with Status-Server; replayed and flooded requests,
a slow accounting server and two servers on one address."""
import hashlib
import heapq
import re
import select
import socket
import struct
import threading
import time

import pytest

from testbed.core import paths, rtnl
from testbed.core.clock import ProcessClock
from testbed.core.fixtures import tb  # noqa: F401
from testbed.peers.pellwick_driver import PellwickDriver, mac_bytes
from testbed.peers.radius import (ACCESS_ACCEPT, FreeRadius, Packet, RadiusUser, ScriptedPeer, attribute,
                                  radclient, response)
from testbed.core.waits import wait_until

# The shared settings and stations of the daemon's other end-to-end tests.
from test_pellwick import (IFNAME, PRIMARY_PASSWORD, PRIMARY_SECRET, SECONDARY_PASSWORD,  # noqa: E402
                           SECONDARY_SECRET, STA_OK, STA_OTHER, conf, user_name)

DAE_SECRET = "dae-shared-secret"
DAE_PORT = 3799
NASID = "ap-hall-1"

ATTR_CALLED_STATION_ID = 30
ATTR_CALLING_STATION_ID = 31
ATTR_NAS_IDENTIFIER = 32
ATTR_NAS_IP_ADDRESS = 4
ATTR_NAS_PORT_TYPE = 61
ATTR_ACCT_STATUS_TYPE = 40
ATTR_ACCT_DELAY_TIME = 41
ATTR_ACCT_SESSION_ID = 44
ATTR_EVENT_TIMESTAMP = 55
STATUS_SERVER = 12
ACCOUNTING_RESPONSE = 5
DISCONNECT_REQUEST = 40
DISCONNECT_ACK = 41
COA_REQUEST = 43
COA_ACK = 44


DAE_CONF = ("radius_dae_port %d\nradius_dae_client 127.0.0.1\nradius_dae_secret %s\nradius_nas_identifier %s\n"
            % (DAE_PORT, DAE_SECRET, NASID))


def start(tb, text, env=None):
    tb.netns.add_ifb(IFNAME)
    driver = PellwickDriver(tb.sim, IFNAME)
    tb.view.file("/etc/pellwick.conf", text)
    prog = tb.start(paths.build_path("pellwick", "pellwick"), IFNAME, env=env)
    driver.wait_for(("stainfo",), timeout=20)
    prog.wait_output("process timeout event", timeout=10)
    return prog, driver


def register(tb, mac):
    tb.wireless_event(IFNAME, rtnl.iw_registered(mac_bytes(mac)))


def dae(tb, kind, attrs, secret=DAE_SECRET):
    return radclient(tb.netns, "127.0.0.1", DAE_PORT, secret, kind, attrs)


def dae_request(code, identifier, attrs, secret=DAE_SECRET):
    """A Dynamic Authorization request as its client signs it."""
    body = b"".join(attribute(t, v) for t, v in attrs)
    head = struct.pack("!BBH", code, identifier, 20 + len(body))
    return head + hashlib.md5(head + bytes(16) + body + secret.encode()).digest() + body


def now_stamp():
    return struct.pack("!I", int(time.time()))


class ClientPorts:
    """Sockets of the DAE client's address, each on its own port: a captured
    request sent again from any of them."""

    def __init__(self, tb, count):
        self.socks = []
        for _ in range(count):
            s = tb.netns.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.socks.append(s)

    def send(self, data, i):
        self.socks[i % len(self.socks)].sendto(data, ("127.0.0.1", DAE_PORT))

    def answer(self, i, timeout=10):
        s = self.socks[i % len(self.socks)]
        assert select.select([s], [], [], timeout)[0], "no answer on port %d" % s.getsockname()[1]
        return s.recv(4096)

    def exchange(self, data, i=0):
        self.send(data, i)
        return self.answer(i)

    def close(self):
        for s in self.socks:
            s.close()


def test_disconnect_and_coa_from_radclient(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        prog, driver = start(tb, conf(1812, extra=DAE_CONF))
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)

        # CoA: the station is checked again at once and stays admitted. The
        # interface's own Called-Station-Id names this access point.
        rc, out = dae(tb, "coa", [("Calling-Station-Id", user_name(STA_OK)), ("NAS-Identifier", NASID),
                                  ("Called-Station-Id", user_name(interface_mac(tb)))])
        assert "Received CoA-ACK" in out, out
        wait_until(lambda: len(server.logins()) == 2, 10, "the CoA's new round")
        assert STA_OK in driver.authorized
        # The same station at another access point's interface is not ours to act on.
        rc, out = dae(tb, "coa", [("Calling-Station-Id", user_name(STA_OK)),
                                  ("Called-Station-Id", "02-00-5E-00-53-01:Yard")])
        assert "Received CoA-NAK" in out and "Error-Cause = Session-Context-Not-Found" in out, out

        # Disconnect, named by the user name as sent: unauthorized, kicked, forgotten.
        mark = len(driver.snapshot())
        rc, out = dae(tb, "disconnect", [("User-Name", user_name(STA_OK))])
        assert "Received Disconnect-ACK" in out, out
        assert [op for op in driver.snapshot()[mark:] if op[-1] == STA_OK] == [
            ("unauthorize", STA_OK), ("addmac", STA_OK), ("kick", STA_OK), ("delmac", STA_OK)]
        prog.wait_output("Deleting STA %s\n" % STA_OK)

        # The NAKs: the record is gone, nobody named, another access point named.
        for kind, attrs, cause in [
                ("disconnect", [("Calling-Station-Id", user_name(STA_OK))], "Session-Context-Not-Found"),
                ("coa", [("NAS-Identifier", NASID)], "Missing-Attribute"),
                ("coa", [("Calling-Station-Id", user_name(STA_OK)), ("NAS-Identifier", "ap-yard")],
                 "NAS-Identification-Mismatch"),
                ("disconnect", [("Calling-Station-Id", user_name(STA_OK)), ("Filter-Id", "x")],
                 "Unsupported-Attribute")]:
            rc, out = dae(tb, kind, attrs)
            assert re.search(r"Received (Disconnect|CoA)-NAK", out), out
            assert "Error-Cause = %s" % cause in out, out

        # A wrong secret gets no answer at all, only the summary line.
        rc, out = dae(tb, "disconnect", [("Calling-Station-Id", user_name(STA_OK))], secret="guessed")
        assert "Received" not in out and rc != 0
        prog.wait_output("bad authenticator", timeout=5)
        line = [l for l in prog.stdout.splitlines() if "requests dropped" in l][0]
        assert re.search(r"dae: [1-9]\d* requests dropped \(0 from unknown sources, 0 malformed, [1-9]\d* bad "
                         r"authenticator, 0 bad message-authenticator, 0 out of time, 0 replayed, 0 beyond the "
                         r"replay memory\)", line), line
        assert DAE_SECRET not in prog.stdout
    finally:
        server.stop()


def test_accounting_records_of_a_session_in_the_detail_file(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users, accounting=True,
                        acct_port=1813).start()
    try:
        clock = ProcessClock(tb.view)
        extra = DAE_CONF + ("radius_acct_server 127.0.0.1\nradius_acct_port 1813\nradius_acct_secret %s\n"
                            "radius_acct_interim_interval 60\n" % PRIMARY_SECRET)
        prog, driver = start(tb, conf(1812, extra=extra), env=clock.env)

        def statuses():
            return [r.get("Acct-Status-Type") for r in server.detail_records()]

        wait_until(lambda: statuses() == ["Accounting-On"], 10, lambda: "Accounting-On: %r" % statuses())
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        wait_until(lambda: "Start" in statuses(), 10, lambda: "Start: %r" % statuses())
        clock.advance(61)
        wait_until(lambda: "Interim-Update" in statuses(), 10, lambda: "Interim-Update: %r" % statuses())
        rc, out = dae(tb, "disconnect", [("Calling-Station-Id", user_name(STA_OK))])
        assert "Disconnect-ACK" in out
        wait_until(lambda: "Stop" in statuses(), 10, lambda: "Stop: %r" % statuses())

        # A second session ends when the station has left by its re-check.
        register(tb, STA_OK)
        wait_until(lambda: statuses().count("Start") == 2, 10, lambda: "second Start: %r" % statuses())
        clock.advance(301)
        wait_until(lambda: statuses().count("Stop") == 2, 10, lambda: "second Stop: %r" % statuses())
        prog.stop()
        assert prog.returncode == 0
        wait_until(lambda: statuses()[-1:] == ["Accounting-Off"], 10, lambda: "Off: %r" % statuses())

        records = server.detail_records()
        assert statuses() == ["Accounting-On", "Start", "Interim-Update", "Stop", "Start", "Stop",
                              "Accounting-Off"]
        on, start_, interim, stop, start2, left, off = records
        assert start2["Acct-Session-Id"] == left["Acct-Session-Id"] != start_["Acct-Session-Id"]
        assert left["Acct-Terminate-Cause"] == "Lost-Carrier"
        assert int(left["Acct-Session-Time"]) >= 301
        for r in records:
            assert r["NAS-Identifier"] == NASID
            assert r["NAS-IP-Address"] == "127.0.0.1"
            # The writer prints it as a date: it is the access point's clock.
            assert time.strftime("%Y", time.gmtime()) in r["Event-Timestamp"], r
        for r in (start_, interim, stop):
            assert r["User-Name"] == user_name(STA_OK)
            assert r["Calling-Station-Id"] == user_name(STA_OK)
            assert r["Acct-Session-Id"] == start_["Acct-Session-Id"]
            assert "Acct-Delay-Time" not in r
        assert "Calling-Station-Id" not in on and "Calling-Station-Id" not in off
        assert 60 <= int(interim["Acct-Session-Time"]) <= 70
        assert int(stop["Acct-Session-Time"]) >= int(interim["Acct-Session-Time"])
        assert stop["Acct-Terminate-Cause"] == "Admin-Reset"
        assert "Acct-Terminate-Cause" not in interim
    finally:
        server.stop()


@pytest.mark.parametrize("attributes_on", [True, False])
def test_policy_by_calling_station_id_alone(tb, attributes_on):
    # No user entries at all: only the Calling-Station-Id can admit the station.
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, [],
                        accept_calling_stations=[user_name(STA_OK)]).start()
    try:
        extra = "radius_station_attributes 1\n" if attributes_on else ""
        prog, driver = start(tb, conf(1812, extra=extra))
        register(tb, STA_OK)
        if attributes_on:
            driver.wait_for(("authorize", STA_OK), timeout=10)
        else:
            prog.wait_output("Access-Reject processed for %s\n" % STA_OK, timeout=10)
            assert STA_OK not in driver.authorized
    finally:
        server.stop()


def interface_mac(tb):
    m = re.search(r"link/ether ([0-9a-f:]{17})", tb.netns.ip("link", "show", IFNAME))
    return m.group(1)


@pytest.mark.parametrize("ssid", ["Guest Net", None])
def test_identification_attributes_as_sent(tb, ssid):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        tb.netns.add_ifb(IFNAME)
        driver = PellwickDriver(tb.sim, IFNAME)
        driver.ssid = ssid
        tb.view.file("/etc/pellwick.conf", conf(peer.port, extra="radius_station_attributes 1\n"
                                                "radius_nas_identifier %s\n" % NASID))
        prog = tb.start(paths.build_path("pellwick", "pellwick"), IFNAME)
        driver.wait_for(("stainfo",), timeout=20)
        register(tb, STA_OK)
        req = peer.receive()
        assert req.message_authenticator_ok(PRIMARY_SECRET)
        called = user_name(interface_mac(tb)) + (":" + ssid if ssid else "")
        assert req.attribute(ATTR_CALLING_STATION_ID) == user_name(STA_OK).encode()
        assert req.attribute(ATTR_CALLED_STATION_ID) == called.encode()
        assert req.attribute(ATTR_NAS_IDENTIFIER) == NASID.encode()
        assert req.attribute(ATTR_NAS_IP_ADDRESS) == bytes([127, 0, 0, 1])
        assert [t for t, _ in req.attributes].count(ATTR_NAS_PORT_TYPE) == 1
        assert req.attribute(ATTR_NAS_PORT_TYPE) == struct.pack("!I", 19)
        peer.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
        driver.wait_for(("authorize", STA_OK), timeout=10)
        prog.stop()


def test_session_timeout_of_the_accept_sets_the_recheck(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD, session_timeout=2)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        prog, driver = start(tb, conf(1812, extra="radius_session_timeout 1\n"))
        driver.associated = [STA_OK]
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        # The re-check comes after the server's 2 s, not the configured 300 s.
        prog.wait_output("Expiring STA %s after 2\n" % STA_OK, timeout=10)
        wait_until(lambda: len(server.logins()) >= 2, 10, "the second check")
        assert STA_OK in driver.authorized
    finally:
        server.stop()


def test_dead_primary_is_skipped_probed_and_taken_back(tb):
    stations = ["02:00:00:00:01:%02x" % i for i in range(6)]
    users = [RadiusUser(user_name(m), SECONDARY_PASSWORD) for m in stations + [STA_OTHER]]
    secondary = FreeRadius(tb.workdir, tb.netns, "127.0.0.2", 1813, SECONDARY_SECRET, users).start()
    try:
        with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
            prog, driver = start(tb, conf(primary.port, secondary=1813, extra="radius_dead_time 30\n"))
            for mac in stations:
                register(tb, mac)
            for mac in stations:
                driver.wait_for(("authorize", mac), timeout=10)
            prog.wait_output("radius server 127.0.0.1 not answering, skipped for 30 s\n")
            sends = [l for l in prog.stdout.splitlines() if "sending access-request" in l and " to 127.0.0.1," in l]
            # Instead of eight each: the first request and at most one retransmission.
            assert len(sends) <= 2 * len(stations), sends

            # Probed with a signed Status-Server; an answer brings it back.
            probe = None
            while probe is None:
                p = primary.receive(timeout=10)
                if p.code == STATUS_SERVER:
                    probe = p
            assert probe.message_authenticator_ok(PRIMARY_SECRET)
            primary.reply(probe, ACCESS_ACCEPT)
            prog.wait_output("radius server 127.0.0.1 answers again\n")
            primary.drain()
            register(tb, STA_OTHER)
            req = primary.receive(timeout=10)
            while req.code != 1 or req.user_name() != user_name(STA_OTHER):
                req = primary.receive(timeout=10)
            primary.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
            driver.wait_for(("authorize", STA_OTHER), timeout=10)
    finally:
        secondary.stop()


def test_captured_requests_replayed_from_other_ports_are_never_carried_out_twice(tb):
    users = [RadiusUser(user_name(m), PRIMARY_PASSWORD) for m in (STA_OK, STA_OTHER)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    ports = ClientPorts(tb, 21)
    try:
        prog, driver = start(tb, conf(1812, extra=DAE_CONF))
        for mac in (STA_OK, STA_OTHER):
            register(tb, mac)
            driver.wait_for(("authorize", mac), timeout=10)

        # A CoA, captured and sent again from 20 other ports: one answer for all, one new round.
        coa = dae_request(COA_REQUEST, 7, [(ATTR_CALLING_STATION_ID, user_name(STA_OK).encode()),
                                           (ATTR_EVENT_TIMESTAMP, now_stamp())])
        first = ports.exchange(coa)
        assert first[0] == COA_ACK
        assert [ports.exchange(coa, i) for i in range(1, 21)] == [first] * 20
        # A fresh request for the other station comes after all of them.
        marker = dae_request(COA_REQUEST, 8, [(ATTR_CALLING_STATION_ID, user_name(STA_OTHER).encode())])
        assert ports.exchange(marker)[0] == COA_ACK
        out = prog.wait_output("Reauthenticating STA %s\n" % STA_OTHER)
        assert out.count("Reauthenticating STA %s\n" % STA_OK) == 1, out

        # A captured Disconnect, replayed once the station is admitted again: not kicked again.
        bye = dae_request(DISCONNECT_REQUEST, 9, [(ATTR_CALLING_STATION_ID, user_name(STA_OK).encode()),
                                                  (ATTR_EVENT_TIMESTAMP, now_stamp())])
        assert ports.exchange(bye)[0] == DISCONNECT_ACK
        prog.wait_output("Deleting STA %s\n" % STA_OK)
        readmitted = len(driver.snapshot())
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10, start=readmitted)
        mark = len(driver.snapshot())
        assert ports.exchange(bye, 5)[0] == DISCONNECT_ACK
        assert ports.exchange(dae_request(COA_REQUEST, 10, [(ATTR_CALLING_STATION_ID,
                                                              user_name(STA_OTHER).encode())]))[0] == COA_ACK
        assert ("unauthorize", STA_OK) not in driver.snapshot()[mark:]
        assert STA_OK in driver.authorized
    finally:
        ports.close()
        server.stop()


def test_a_flood_of_one_valid_request_writes_a_bounded_log(tb):
    users = [RadiusUser(user_name(m), PRIMARY_PASSWORD) for m in (STA_OK, STA_OTHER)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    ports = ClientPorts(tb, 32)
    try:
        prog, driver = start(tb, conf(1812, extra=DAE_CONF))
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        coa = dae_request(COA_REQUEST, 7, [(ATTR_CALLING_STATION_ID, user_name(STA_OK).encode())])
        # In bursts of one request per port, each burst answered before the
        # next, so that none is lost to a full socket.
        flood = 4000
        began = time.monotonic()
        for burst in range(0, flood, len(ports.socks)):
            for i in range(len(ports.socks)):
                ports.send(coa, i)
            for i in range(len(ports.socks)):
                assert ports.answer(i)[0] == COA_ACK
        seconds = time.monotonic() - began
        # The lines held back are summed up, at most ten written a second.
        out = prog.wait_output("more request lines\n", timeout=10)
        lines = [l for l in out.splitlines() if "dae: " in l and "requests dropped" not in l]
        held = sum(int(m) for m in re.findall(r"dae: (\d+) more request lines", out))
        print("flood of %d in %.1f s: %d dae lines (%d bytes), %d held back"
              % (flood, seconds, len(lines), sum(len(l) + 1 for l in lines), held))
        assert len(lines) <= 11 * (int(seconds) + 3), (len(lines), seconds)
        assert held > 0
        assert out.count("Reauthenticating STA %s\n" % STA_OK) == 1
    finally:
        ports.close()
        server.stop()


@pytest.mark.parametrize("stamps,answered", [(0, False), (1, True), (2, False)], ids=["none", "one", "two"])
def test_event_timestamps_required_and_only_one(tb, stamps, answered):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        prog, driver = start(tb, conf(1812, extra=DAE_CONF + "radius_dae_require_event_timestamp 1\n"))
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        now = int(time.time())
        # The second stamp is an hour old: only the first would have been checked.
        attrs = [("Calling-Station-Id", user_name(STA_OK))] + [("Event-Timestamp", now - 3600 * i)
                                                             for i in range(stamps)]
        rc, out = dae(tb, "coa", attrs)
        if answered:
            assert "Received CoA-ACK" in out, out
        else:
            assert "Received" not in out, out
            prog.wait_output("out of time" if stamps == 0 else "requests dropped", timeout=5)
            line = [l for l in prog.stdout.splitlines() if "requests dropped" in l][0]
            assert ("1 out of time" if stamps == 0 else "1 malformed") in line, line
    finally:
        server.stop()


class SlowAccountingServer(ScriptedPeer):
    """Answers every Accounting-Request, each after `delay` seconds, as a
    server with a loaded database behind it does."""

    def __init__(self, ns, secret, delay):
        super().__init__(ns, "127.0.0.1", 0, secret)
        self.delay = delay
        self.received = []  # (monotonic time, Packet)
        self.answered = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        due = []
        while not self._stop.is_set():
            wait = max(0.0, min([0.05] + [d - time.monotonic() for d, _, _ in due[:1]]))
            if select.select([self.sock], [], [], wait)[0]:
                data, source = self.sock.recvfrom(4096)
                p = Packet(data, source)
                self.received.append((time.monotonic(), p))
                heapq.heappush(due, (time.monotonic() + self.delay, len(self.received), p))
            while due and due[0][0] <= time.monotonic():
                _, _, p = heapq.heappop(due)
                self.sock.sendto(response(p, ACCOUNTING_RESPONSE, b"", self.secret), p.source)
                self.answered.append(p)

    def records(self):
        """Sends per record (status, session), in order of the first send."""
        out = {}
        for _, p in list(self.received):
            key = (struct.unpack("!I", p.attribute(ATTR_ACCT_STATUS_TYPE))[0], p.attribute(ATTR_ACCT_SESSION_ID))
            out.setdefault(key, []).append(p)
        return out

    def close(self):
        self._stop.set()
        self._thread.join()
        super().close()


def test_accounting_with_a_server_answering_after_2_5_s_sends_each_record_once_or_twice(tb):
    stations = ["02:00:00:00:02:%02x" % i for i in range(12)]
    users = [RadiusUser(user_name(m), PRIMARY_PASSWORD) for m in stations + [STA_OTHER]]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    acct = SlowAccountingServer(tb.netns, PRIMARY_SECRET, 2.5)
    try:
        clock = ProcessClock(tb.view)
        extra = ("radius_acct_server 127.0.0.1\nradius_acct_port %d\nradius_acct_secret %s\n"
                 % (acct.port, PRIMARY_SECRET))
        prog, driver = start(tb, conf(1812, extra=extra), env=clock.env)
        for mac in stations:
            register(tb, mac)
        for mac in stations:
            driver.wait_for(("authorize", mac), timeout=10)

        def starts_answered():
            done = {p.attribute(ATTR_ACCT_SESSION_ID) for p in list(acct.answered)
                    if p.attribute(ATTR_ACCT_STATUS_TYPE) == struct.pack("!I", 1)}
            return len(done)
        wait_until(lambda: starts_answered() == len(stations), 60,
                   lambda: "Starts answered: %d" % starts_answered())
        # Past every wait a record still open would have: it would go out
        # again. A Start sent after that shows the tick has run.
        clock.advance(40)
        register(tb, STA_OTHER)
        driver.wait_for(("authorize", STA_OTHER), timeout=10)
        wait_until(lambda: len(acct.records()) == len(stations) + 2, 10, lambda: "records: %d" % len(acct.records()))

        records = acct.records()
        sends = [len(v) for v in records.values()]
        assert max(sends) <= 2, sends
        delays = [struct.unpack("!I", p.attribute(ATTR_ACCT_DELAY_TIME))[0]
                  for v in records.values() for p in v if p.attribute(ATTR_ACCT_DELAY_TIME) is not None]
        print("records %d, sends %d, Acct-Delay-Time max %s" % (len(records), sum(sends), max(delays, default=0)))
        assert "requests lost" not in prog.stdout
    finally:
        acct.close()
        server.stop()


def test_secondary_on_the_primarys_address_admits_with_its_own_secret(tb):
    stations = ["02:00:00:00:03:%02x" % i for i in range(6)]
    users = [RadiusUser(user_name(m), SECONDARY_PASSWORD) for m in stations]
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
        # Another instance on the same host: another port, another secret.
        secondary = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1912, SECONDARY_SECRET, users).start()
        try:
            prog, driver = start(tb, conf(primary.port, secondary=1912, retries=2,
                                          extra="radius_secondary_server 127.0.0.1\n"))
            for mac in stations:
                register(tb, mac)
            for mac in stations:
                driver.wait_for(("authorize", mac), timeout=20)
            assert len(secondary.logins()) >= len(stations)
            assert "aked radius" not in prog.stdout, prog.stdout
        finally:
            secondary.stop()
