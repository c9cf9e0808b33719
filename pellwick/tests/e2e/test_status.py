"""pellwick's status end to end: the document read with "pellwick -s" from
the daemon's socket, against what real FreeRADIUS servers and radclient
saw; the socket's folder and peer checks; clients that do not read."""
import json
import os
import socket
import stat
import subprocess

from testbed.core import paths, rtnl
from testbed.core.clock import ProcessClock
from testbed.core.fixtures import tb  # noqa: F401
from testbed.core.waits import wait_until
from testbed.peers.pellwick_driver import PellwickDriver, mac_bytes
from testbed.peers.radius import FreeRadius, RadiusUser, ScriptedPeer, radclient

from test_pellwick import (IFNAME, PRIMARY_SECRET, SECONDARY_PASSWORD, SECONDARY_SECRET, SECRETS,  # noqa: E402
                           STA_BAD, STA_OK, conf, user_name)

DAE_SECRET = "dae-status-secret"
ACCT_SECRET = "acct-status-secret"
DAE_PORT = 3799
# Nothing listens there: accounting requests go unanswered until lost.
DEAD_ACCT_PORT = 1899
ACCESS_REQUEST = 1
SOCKET_DIR = "/run/pellwick"


def start(tb, text, env=None):
    tb.netns.add_ifb(IFNAME)
    driver = PellwickDriver(tb.sim, IFNAME)
    tb.view.file("/etc/pellwick.conf", text)
    # The daemon's /var/run/pellwick, shared with the clients the test runs.
    tb.view.dir(SOCKET_DIR)
    prog = tb.start(paths.build_path("pellwick", "pellwick"), IFNAME, env=env)
    driver.wait_for(("stainfo",), timeout=20)
    prog.wait_output("process timeout event", timeout=10)
    return prog, driver


def register(tb, mac):
    tb.wireless_event(IFNAME, rtnl.iw_registered(mac_bytes(mac)))


def jq(text, expr="."):
    """The document through jq, as scripts on the access point read it."""
    out = subprocess.run(["jq", "-e", "-c", expr], input=text, capture_output=True, text=True)
    assert out.returncode == 0, "jq %s: %s\n%s" % (expr, out.stderr, text)
    return json.loads(out.stdout)


def status(tb, env=None):
    run = tb.run(paths.build_path("pellwick", "pellwick"), "-s", IFNAME, env=env)
    assert run.returncode == 0, (run.stdout, run.stderr)
    doc = jq(run.stdout)
    for secret in SECRETS + (DAE_SECRET, ACCT_SECRET):
        assert secret not in run.stdout
    return doc


def station(doc, mac):
    found = [s for s in doc["stations"]["list"] if s["mac"] == mac]
    return found[0] if found else None


def server(doc, role):
    return [s for s in doc["servers"] if s["role"] == role][0]


def test_status_follows_failover_dead_server_dae_and_lost_accounting(tb):
    stations = ["02:00:00:00:02:%02x" % i for i in range(5)] + [STA_OK]
    users = [RadiusUser(user_name(m), SECONDARY_PASSWORD) for m in stations]
    users.append(RadiusUser(user_name(STA_BAD), SECONDARY_PASSWORD, accept=False))
    secondary = FreeRadius(tb.workdir, tb.netns, "127.0.0.2", 1812, SECONDARY_SECRET, users).start()
    try:
        with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
            clock = ProcessClock(tb.view)
            extra = ("radius_dead_time 30\n"
                     "radius_dae_port %d\nradius_dae_client 127.0.0.1\nradius_dae_secret %s\n"
                     "radius_acct_server 127.0.0.1\nradius_acct_port %d\nradius_acct_secret %s\n"
                     % (DAE_PORT, DAE_SECRET, DEAD_ACCT_PORT, ACCT_SECRET))
            prog, driver = start(tb, conf(primary.port, secondary=1812, retries=2, extra=extra), env=clock.env)

            doc = status(tb, clock.env)
            assert doc["interface"] == IFNAME and doc["pid"] == prog.pid
            assert [(s["role"], s["address"], s["port"], s["transport"], s["state"]) for s in doc["servers"]] == [
                ("primary", "127.0.0.1", primary.port, "udp", "up"), ("secondary", "127.0.0.2", 1812, "udp", "up")]
            assert server(doc, "primary")["access_requests"] == 0
            assert server(doc, "primary")["rtt_ms"] is None
            assert doc["stations"] == {"count": 0, "max": 5120, "dropped": 0, "list": []}
            assert doc["dynamic_authorization"]["enabled"] and doc["accounting"]["enabled"]

            # The silent primary dies; the secondary answers every station.
            for mac in stations:
                register(tb, mac)
            for mac in stations:
                driver.wait_for(("authorize", mac), timeout=15)
            prog.wait_output("radius server 127.0.0.1 not answering")
            register(tb, STA_BAD)
            prog.wait_output("Access-Reject processed for %s\n" % STA_BAD, timeout=10)

            doc = status(tb, clock.env)
            asked = [p for p in primary.drain() if p.code == ACCESS_REQUEST]
            first = server(doc, "primary")
            assert first["state"] == "dead" and first["accepts"] == 0
            assert first["access_requests"] + first["retransmissions"] == len(asked)
            assert first["timeouts"] >= 5 and first["pending_requests"] == 0
            logins = secondary.logins()
            second = server(doc, "secondary")
            assert second["state"] == "up"
            assert second["accepts"] == len([o for o, _ in logins if o == "ok"]) == len(stations)
            assert second["rejects"] == len([o for o, _ in logins if o == "incorrect"]) == 1
            assert second["bad_authenticators"] == second["malformed_responses"] == 0
            assert second["rtt_ms"] is not None and second["smoothed_rtt_ms"] is not None
            ok = station(doc, STA_OK)
            assert (ok["state"], ok["server"], ok["session_timeout"]) == ("accepted", "secondary", 0)
            assert ok["session_id"] and ok["next_check_seconds"] is not None
            bad = station(doc, STA_BAD)
            assert (bad["state"], bad["server"], bad["session_id"]) == ("rejected", "secondary", None)
            assert doc["stations"]["count"] == len(stations) + 1

            # Disconnect from radclient, then one with a wrong secret.
            rc, out = radclient(tb.netns, "127.0.0.1", DAE_PORT, DAE_SECRET, "disconnect",
                                [("Calling-Station-Id", user_name(STA_OK))])
            assert "Received Disconnect-ACK" in out, out
            rc, out = radclient(tb.netns, "127.0.0.1", DAE_PORT, "guessed", "disconnect",
                                [("Calling-Station-Id", user_name(STA_OK))])
            assert "Received" not in out
            doc = status(tb, clock.env)
            dae = doc["dynamic_authorization"]
            assert (dae["disconnect_requests"], dae["disconnect_acks"], dae["disconnect_naks"],
                    dae["bad_authenticators"], dae["coa_requests"]) == (2, 1, 0, 1, 0)
            assert station(doc, STA_OK) is None

            # Accounting's server never answers: its requests run out of tries.
            def lost():
                clock.advance(3)
                acct = status(tb, clock.env)["accounting"]
                return acct if acct["requests_lost"] > 0 else None
            acct = wait_until(lost, 30, "accounting requests lost")
            assert acct["responses"] == 0 and acct["timeouts"] >= 5 and acct["retransmissions"] >= 4
            # Accounting-On, a Start per accepted station and the Disconnect's
            # Stop: each lost or still queued, and sent at most once as a first send.
            assert acct["requests_lost"] + acct["queue_length"] == len(stations) + 2
            assert acct["requests"] <= len(stations) + 2
            assert acct["pending_requests"] <= acct["queue_length"]
    finally:
        secondary.stop()


def test_no_daemon_is_an_error_document(tb):
    tb.view.dir(SOCKET_DIR)
    run = tb.run(paths.build_path("pellwick", "pellwick"), "-s", "wlan7")
    assert run.returncode == 1
    assert run.stderr == "pellwick: no daemon serves wlan7\n"
    assert jq(run.stdout) == {"error": "no daemon serves wlan7"}
    # A name that is no interface's cannot reach outside the folder.
    run = tb.run(paths.build_path("pellwick", "pellwick"), "-s", "../etc/x")
    assert run.returncode == 1 and "error" in jq(run.stdout)


def test_only_root_reads_the_status(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
        prog, driver = start(tb, conf(primary.port))
        folder = tb.view.host_path(SOCKET_DIR)
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        sock = os.path.join(folder, IFNAME + ".sock")
        assert stat.S_ISSOCK(os.stat(sock).st_mode)

        assert stat.S_IMODE(os.stat(sock).st_mode) == 0o600
        nobody = ("setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups")

        # Kept out by the folder.
        run = tb.run(*nobody, paths.build_path("pellwick", "pellwick"), "-s", IFNAME)
        assert run.returncode == 1 and "Permission denied" in run.stderr, run.stderr
        assert "error" in jq(run.stdout)

        # Past the modes with a capability, refused for the credentials.
        past_modes = ("--inh-caps", "+dac_override", "--ambient-caps", "+dac_override")
        run = tb.run(*nobody, *past_modes, paths.build_path("pellwick", "pellwick"), "-s", IFNAME)
        assert run.returncode == 1
        assert jq(run.stdout) == {"error": "permission denied"}
        assert run.stderr == 'pellwick: the daemon of %s refused: {"error":"permission denied"}\n' % IFNAME
        prog.wait_output("status: client refused, not root\n")
        assert status(tb)["interface"] == IFNAME


def test_request_lines_and_clients_that_do_not_read(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
        clock = ProcessClock(tb.view)
        prog, driver = start(tb, conf(primary.port), env=clock.env)
        sock = os.path.join(tb.view.host_path(SOCKET_DIR), IFNAME + ".sock")

        def ask(data):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out.decode()
                out += chunk

        for line, answer in [(b"status\r\n", None), (b"status\nstatus\n", None),
                             (b"STATUS\n", {"error": "unknown request"}),
                             (b"\n", {"error": "unknown request"}),
                             (b"status \n", {"error": "unknown request"}),
                             (b"x" * 200 + b"\n", {"error": "request too long"}),
                             (b"status", ""), (b"", "")]:
            out = ask(line)
            if answer is None:
                assert out.count("\n") == 1 and jq(out)["interface"] == IFNAME, (line, out)
            elif answer == "":
                assert out == "", (line, out)
            else:
                assert jq(out) == answer, (line, out)

        # Clients that connect and never read take every place, and do not
        # keep the daemon from its stations; they are dropped in time.
        stalled = []
        for _ in range(4):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock)
            stalled.append(s)
        # Refused at once, before its request.
        busy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        busy.connect(sock)
        assert jq(busy.makefile("rb").read().decode()) == {"error": "too many clients"}
        busy.close()
        register(tb, STA_OK)
        req = primary.receive(timeout=10)
        assert req.user_name() == user_name(STA_OK)
        clock.advance(4)
        wait_until(lambda: prog.stdout.count("status: client dropped") == 4, 10, "the stalled clients dropped")
        for s in stalled:
            assert s.recv(100) == b""
            s.close()
        assert jq(ask(b"status\n"))["stations"]["count"] == 1


FEED_FILES = os.path.join(paths.SOURCE_DIR, "packaging", "openwrt", "apfirmware", "files")
PLUGIN = "/usr/libexec/rpcd/pellwick"


def test_rpcd_plugin_under_busybox_ash(tb):
    with open(os.path.join(FEED_FILES, "pellwick.rpcd")) as f:
        tb.view.file(PLUGIN, f.read(), 0o755)
    tb.view.symlink("/usr/sbin/pellwick", paths.build_path("pellwick", "pellwick"))
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as primary:
        start(tb, conf(primary.port))

        def plugin(*args, stdin=""):
            # As rpcd runs it: the arguments, and the call's JSON on standard input.
            run = tb.run("busybox", "ash", "-c", 'printf "%s" "$1" | busybox ash ' + PLUGIN + ' "$2" "$3"',
                         "ash", stdin, *args)
            assert run.returncode == 0, run.stderr
            return jq(run.stdout)

        methods = plugin("list")
        assert methods == {"status": {"interface": "str"}}
        doc = plugin("call", "status", stdin='{"interface":"%s"}' % IFNAME)
        assert doc["interface"] == IFNAME and doc["servers"][0]["port"] == primary.port
        assert plugin("call", "status", stdin='{\n  "interface" : "%s"\n}\n' % IFNAME)["interface"] == IFNAME
        for args, error in [('{"interface":"wlan9"}', "no daemon serves wlan9"),
                            ("{}", "argument interface missing or no interface name"),
                            ('{"interface":"$(id)"}', "argument interface missing or no interface name"),
                            ('{"interface":"wlan0\\"; x"}', "argument interface missing or no interface name")]:
            assert plugin("call", "status", stdin=args) == {"error": error}, args
        assert plugin("call", "reboot", stdin="{}") == {"error": "unknown method"}

    # The ACL grants reading what the plugins offer, for both daemons.
    with open(os.path.join(FEED_FILES, "apfirmware.acl.json")) as f:
        acl = jq(f.read())
    (grant,) = acl.values()
    assert sorted(grant["read"]["ubus"]["pellwick"]) == sorted(methods)
    assert grant["read"]["ubus"]["vorlind"] == ["status"]
    assert "write" not in grant
