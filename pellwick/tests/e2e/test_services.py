"""pellwick's operator services end to end: Dynamic Authorization from the
real radclient, accounting stored by FreeRADIUS's detail writer, the
identification attributes a FreeRADIUS policy keys on, Session-Timeout, and
a dead primary probed with Status-Server."""
import re
import struct
import time

import pytest

from testbed.core import paths, rtnl
from testbed.core.clock import ProcessClock
from testbed.core.fixtures import tb  # noqa: F401
from testbed.peers.pellwick_driver import PellwickDriver, mac_bytes
from testbed.peers.radius import ACCESS_ACCEPT, FreeRadius, RadiusUser, ScriptedPeer, radclient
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
STATUS_SERVER = 12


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


def test_disconnect_and_coa_from_radclient(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        prog, driver = start(tb, conf(1812, extra=DAE_CONF))
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)

        # CoA: the station is checked again at once and stays admitted.
        rc, out = dae(tb, "coa", [("Calling-Station-Id", user_name(STA_OK)), ("NAS-Identifier", NASID)])
        assert "Received CoA-ACK" in out, out
        wait_until(lambda: len(server.logins()) == 2, 10, "the CoA's new round")
        assert STA_OK in driver.authorized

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
                         r"authenticator, 0 bad message-authenticator, 0 out of time\)", line), line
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
