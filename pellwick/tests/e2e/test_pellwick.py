"""pellwick end to end: the real binary in its own namespace and filesystem
view, real FreeRADIUS servers on loopback, wireless events through the real
routing netlink, and the driver's private requests answered by the testbed."""
import os
import signal
import socket
import stat

import pytest

from testbed.core import paths, rtnl
from testbed.core.fixtures import tb  # noqa: F401
from testbed.peers.fdrecord import FdRecorder, inheritable, pipe_holder
from testbed.peers.pellwick_driver import PellwickDriver, mac_bytes
from testbed.peers.radius import (ACCESS_ACCEPT, ACCESS_CHALLENGE, ATTR_REPLY_MESSAGE, FreeRadius,
                                  RadiusUser, ScriptedPeer, attribute, vendor_attribute, VENDOR_ID,
                                  VENDOR_ATTR)
from testbed.core.clock import ProcessClock
from testbed.core.waits import wait_until

IFNAME = "wlan0"
PRIMARY_SECRET = "prim-shared-secret"
PRIMARY_PASSWORD = "prim-user-password"
SECONDARY_SECRET = "sec-shared-secret"
SECONDARY_PASSWORD = "sec-user-password"
SECRETS = (PRIMARY_SECRET, PRIMARY_PASSWORD, SECONDARY_SECRET, SECONDARY_PASSWORD)

STA_OK = "02:11:22:33:44:55"
STA_BAD = "02:66:77:88:99:aa"
STA_OTHER = "02:00:00:00:00:07"


def user_name(mac):
    return mac.upper().replace(":", "-")


def pellwick_binary():
    return paths.build_path("pellwick", "pellwick")


def conf(primary_port, secondary=None, retries=8, timeout=1, extra=""):
    lines = [
        "# written by the test",
        "radius_primary_server 127.0.0.1",
        "radius_primary_port %d" % primary_port,
        "radius_primary_secret " + PRIMARY_SECRET,
        "radius_primary_password " + PRIMARY_PASSWORD,
        "radius_request_retries %d" % retries,
        "radius_request_timeout %d" % timeout,
        "radius_log_level 7",
        "radius_log_stdout 1",
    ]
    if secondary is not None:
        lines += [
            "radius_secondary_server 127.0.0.2",
            "radius_secondary_port %d" % secondary,
            "radius_secondary_secret " + SECONDARY_SECRET,
            "radius_secondary_password " + SECONDARY_PASSWORD,
        ]
    return "\n".join(lines) + "\n" + extra


def start_pellwick(tb, text, *args):
    tb.netns.add_ifb(IFNAME)
    driver = PellwickDriver(tb.sim, IFNAME)
    tb.view.file("/etc/pellwick.conf", text)
    prog = tb.start(pellwick_binary(), *(args or (IFNAME,)))
    return prog, driver


def wait_ready(prog, driver):
    # Deny mode and flush (with their sleeps), then the start-up scan.
    driver.wait_for(("stainfo",), timeout=20)
    prog.wait_output("process timeout event", timeout=10)


def register(tb, mac):
    tb.wireless_event(IFNAME, rtnl.iw_registered(mac_bytes(mac)))


def denied_in_order(mac):
    return [("unauthorize", mac), ("addmac", mac), ("kick", mac)]


def ops_of(driver, mac):
    return [op for op in driver.snapshot() if len(op) > 1 and op[-1] == mac]


def test_station_accepted_by_freeradius_is_authorized_and_action_runs(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD, reply_message="welcome aboard", number=4242)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        action = ("radius_vsa_start \nradius_vsa_vendor_id %d\nradius_vsa_attr_type %d\n"
                  "radius_vsa_attr_action sh -c 'echo \"$0\" > /tmp/vsa.out'\nradius_vsa_end \n"
                  % (VENDOR_ID, VENDOR_ATTR))
        text = conf(1812, extra="radius_log_file /tmp/pellwick.log\n" + action)
        prog, driver = start_pellwick(tb, text)
        wait_ready(prog, driver)
        assert driver.snapshot()[:3] == [("acl", 2), ("acl", 3), ("stainfo",)]
        assert driver.acl_mode == 2

        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        assert ops_of(driver, STA_OK) == denied_in_order(STA_OK) + [("delmac", STA_OK), ("authorize", STA_OK)]
        assert server.logins() == [("ok", user_name(STA_OK))]
        assert STA_OK not in driver.deny and STA_OK in driver.authorized

        out_path = tb.view.host_path("/tmp/vsa.out")
        wait_until(lambda: os.path.exists(out_path) and open(out_path).read() == "4242\n", 5, "the action")
        out = prog.wait_output("Access-Accept processed for %s\n" % STA_OK)
        assert "Reply-Message: welcome aboard\n" in out
        assert "attribute action sh -c 'echo \"$0\" > /tmp/vsa.out' 4242 > /dev/null 2>&1\n" in out

        # The log file is private and reaches the disk while the daemon runs.
        log_path = tb.view.host_path("/tmp/pellwick.log")
        assert stat.S_IMODE(os.stat(log_path).st_mode) == 0o600
        wait_until(lambda: "Access-Accept processed" in open(log_path).read(), 5, "the log file")
        logged = open(log_path).read() + prog.stdout
        for secret in SECRETS:
            assert secret not in logged
    finally:
        server.stop()


def test_rejected_station_from_startup_scan_stays_denied(tb):
    # With -n the user name is lower case with one hyphen.
    users = [RadiusUser("026677-8899aa", PRIMARY_PASSWORD, accept=False, reply_message="not you")]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        tb.netns.add_ifb(IFNAME)
        driver = PellwickDriver(tb.sim, IFNAME)
        driver.associated = [STA_BAD]
        tb.view.file("/etc/pellwick.conf", conf(1812))
        prog = tb.start(pellwick_binary(), "-n", IFNAME)
        out = prog.wait_output("Access-Reject processed for %s\n" % STA_BAD, timeout=20)
        assert "Reply-Message: not you\n" in out
        assert ops_of(driver, STA_BAD) == denied_in_order(STA_BAD)
        assert STA_BAD in driver.deny and STA_BAD not in driver.authorized
        assert server.logins() == [("incorrect", "026677-8899aa")]
    finally:
        server.stop()


def test_secondary_answers_after_primary_retries(tb):
    users = [RadiusUser(user_name(STA_OK), SECONDARY_PASSWORD)]
    primary = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, []).start()
    primary.stop()
    secondary = FreeRadius(tb.workdir, tb.netns, "127.0.0.2", 1813, SECONDARY_SECRET, users).start()
    try:
        prog, driver = start_pellwick(tb, conf(1812, secondary=1813, retries=3))
        wait_ready(prog, driver)
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=15)
        sends = [line for line in prog.stdout.splitlines() if "sending access-request" in line]
        assert [s.split(" to ")[1].split(",")[0] for s in sends] == ["127.0.0.1"] * 3 + ["127.0.0.2"]
        assert secondary.logins() == [("ok", user_name(STA_OK))]
    finally:
        secondary.stop()


def test_scripted_replies_are_refused_until_a_valid_one(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        # A long timeout keeps retransmissions out of the script.
        prog, driver = start_pellwick(tb, conf(peer.port, timeout=60, retries=1))
        wait_ready(prog, driver)
        register(tb, STA_OK)
        req = peer.receive()
        assert req.identifier == 1  # the first request of the process
        assert req.user_name() == user_name(STA_OK)
        assert req.password(PRIMARY_SECRET) == PRIMARY_PASSWORD
        assert req.message_authenticator_ok(PRIMARY_SECRET)
        third = peer.socket_at("127.0.0.3")

        refusals = [
            ("wrong identifier", dict(code=ACCESS_ACCEPT, identifier=(req.identifier + 1) % 256),
             "Received faked radius-reply %d!\n" % ((req.identifier + 1) % 256)),
            ("wrong authenticator", dict(code=ACCESS_ACCEPT, authenticator=b"\x01" * 16),
             "Faked radius response (wrong response-authenticator!)\n"),
            ("signed with another secret", dict(code=ACCESS_ACCEPT, secret="guess"),
             "Faked radius response (wrong response-authenticator!)\n"),
            ("third address", dict(code=ACCESS_ACCEPT, via=third),
             "received from unknown source address 127.0.0.3"),
            ("length one too large", dict(code=ACCESS_ACCEPT, length_delta=1),
             "Invalid packet received. Given length (21) != real length (20)!\n"),
            ("forged message-authenticator", dict(code=ACCESS_ACCEPT, message_authenticator=b"\x5a" * 16),
             "Faked radius response (wrong message-authenticator!)\n"),
        ]
        for name, kw, line in refusals:
            peer.reply(req, **kw)
            prog.wait_output(line, timeout=5)
            assert ("authorize", STA_OK) not in driver.snapshot(), name
        peer.send_raw(req, bytes([2, req.identifier, 0, 10]) + b"\0" * 6)
        prog.wait_output("Completely invalid radius packet\n", timeout=5)

        # Truncated last attribute: still an authenticated accept.
        attrs = attribute(ATTR_REPLY_MESSAGE, b"hi") + bytes([ATTR_REPLY_MESSAGE, 40, 0x41])
        peer.reply(req, ACCESS_ACCEPT, attrs)
        driver.wait_for(("authorize", STA_OK), timeout=5)
        assert "Error decoding attributes...\n" in prog.stdout

        # An Access-Challenge is a reject.
        register(tb, STA_OTHER)
        req2 = peer.receive()
        peer.reply(req2, ACCESS_CHALLENGE, vendor_attribute(VENDOR_ID, VENDOR_ATTR, 1))
        prog.wait_output("Access-Reject processed for %s\n" % STA_OTHER, timeout=5)
        assert ops_of(driver, STA_OTHER) == denied_in_order(STA_OTHER)


USAGE = ("pellwick - A simple radius authenticator\nUsage: %s [-n] interface -d \n"
         "\t-n\tUse new MAC address format 'aabbcc-ddeeff' instead of 'AA-BB-CC-DD-EE-FF'\n"
         "\t-c file\tRead the configuration from file instead of /etc/pellwick.conf\n"
         "\t-d\tRun as a daemon'\n"
         "\t-s interface\tPrint the status of the daemon serving interface as JSON\n")


# Every failed start says why on standard error, detaching or not: under
# procd a silent exit is a respawn loop nobody can read.
@pytest.mark.parametrize("args,conf_text,stderr", [
    ((), None, USAGE),
    (("-c",), None, USAGE),
    (("-c", "/etc/pellwick.conf"), conf(1812), USAGE),
    ((IFNAME,), None, "pellwick: cannot read /etc/pellwick.conf: No such file or directory\n"),
    ((IFNAME, "-d"), None, "pellwick: cannot read /etc/pellwick.conf: No such file or directory\n"),
    (("-c", "/etc/other.conf", IFNAME), conf(1812), "pellwick: cannot read /etc/other.conf: "),
    ((IFNAME,), "radius_primary_server 127.0.0.1\nradius_primary_secret s\n",
     "pellwick: missing mandatory configurations!!"),
    ((IFNAME, "-d"), "radius_primary_server 127.0.0.1\nradius_primary_secret s\n",
     "pellwick: missing mandatory configurations!!"),
    ((IFNAME,), conf(70000), "pellwick: radius_primary_port out of range: 70000\n"),
    ((IFNAME, "-d"), conf(1812, extra="radius_retry_time 40000\n"),
     "pellwick: radius_retry_time out of range: 40000\n"),
    ((IFNAME, "-d"), conf(1812, extra="radius_require_message_authenticator yes\n"),
     "pellwick: radius_require_message_authenticator must be 0 or 1: yes\n"),
    (("-c", "/etc", IFNAME, "-d"), None, "pellwick: cannot read /etc: Is a directory\n"),
    (("-c", "/run/pellwick/fifo.conf", IFNAME), None,
     "pellwick: cannot read /run/pellwick/fifo.conf: not a regular file\n"),
    (("nosuch0",), conf(1812), "pellwick: driver initialization failed on nosuch0\n"),
    (("nosuch0", "-d"), conf(1812), "pellwick: no interface nosuch0: No such device\n"),
], ids=["no_argument", "config_option_without_file", "config_option_without_interface", "no_configuration",
        "no_configuration_detached", "named_configuration_missing", "no_password", "no_password_detached",
        "port_out_of_range", "retry_time_out_of_range_detached", "switch_word_detached",
        "configuration_directory_detached", "configuration_fifo", "unknown_interface", "unknown_interface_detached"])
def test_startup_failures_exit_with_status_one_and_a_reason(tb, args, conf_text, stderr):
    if conf_text is not None:
        tb.view.file("/etc/pellwick.conf", conf_text)
    # A FIFO nobody writes to: opening it for reading would wait for a writer.
    tb.view.dir("/run/pellwick")
    os.mkfifo(tb.view.host_path("/run/pellwick/fifo.conf"))
    PellwickDriver(tb.sim, IFNAME)
    prog = tb.run(pellwick_binary(), *args, timeout=20)
    assert prog.returncode == 1, prog.report()
    if stderr == USAGE:
        assert prog.stderr == stderr % pellwick_binary()
    else:
        assert stderr in prog.stderr, prog.report()
    if args == ("nosuch0",):
        assert "[CRIT]:ioctl(SIOCGIFINDEX)" in prog.stdout
        assert "[DEBUG]:driver inilization failed!!" in prog.stdout


# One file per interface: the one named by -c is read, the default one is not
# needed at all.
def test_configuration_named_on_the_command_line_is_served(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        tb.netns.add_ifb(IFNAME)
        driver = PellwickDriver(tb.sim, IFNAME)
        tb.view.file("/var/etc/pellwick-wlan0.conf", conf(peer.port))
        prog = tb.start(pellwick_binary(), "-n", "-c", "/var/etc/pellwick-wlan0.conf", IFNAME)
        wait_ready(prog, driver)
        register(tb, STA_OK)
        req = peer.receive()
        assert req.user_name() == "021122-334455"
        peer.reply(req, ACCESS_ACCEPT, b"")
        driver.wait_for(("authorize", STA_OK), timeout=5)


# A server reachable over IPv6 only, named by its address bare or in brackets.
@pytest.mark.parametrize("name", ["::1", "[::1]"], ids=["bare", "bracketed"])
def test_server_listening_on_ipv6_loopback_only_admits(tb, name):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "::1", 1812, PRIMARY_SECRET, users).start()
    try:
        text = conf(1812).replace("radius_primary_server 127.0.0.1", "radius_primary_server " + name)
        prog, driver = start_pellwick(tb, text)
        wait_ready(prog, driver)
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        assert server.logins() == [("ok", user_name(STA_OK))]
        ss = tb.netns.run(["ss", "-H", "-uanp"]).stdout
        mine = [line for line in ss.splitlines() if "pellwick" in line]
        # The primary is IPv6 only and there is no secondary: one socket.
        assert len(mine) == 1 and "[::]" in mine[0], ss
    finally:
        server.stop()


# A box without a real-time clock boots at a fixed date and steps years at
# its first time answer: the records' timers must not notice, either way.
def test_wall_clock_steps_neither_expire_nor_freeze_records(tb):
    clock = ProcessClock(tb.view)
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        tb.netns.add_ifb(IFNAME)
        driver = PellwickDriver(tb.sim, IFNAME)
        tb.view.file("/etc/pellwick.conf", conf(peer.port, extra="radius_reauth_time 300\n"))
        prog = tb.start(pellwick_binary(), IFNAME, env=clock.env)
        wait_ready(prog, driver)
        register(tb, STA_OK)
        peer.reply(peer.receive(), ACCESS_ACCEPT, b"")
        driver.wait_for(("authorize", STA_OK), timeout=5)
        # Still there when its record expires.
        driver.associated = [STA_OK]

        def ticks():
            return prog.stdout.count("process timeout event")

        for step in (5 * 365 * 86400, -10 * 365 * 86400):
            clock.step_wall(step)
            seen = ticks()
            wait_until(lambda: ticks() >= seen + 2, 10, "two ticks after the step")
            assert "Reauthenticating STA %s" % STA_OK not in prog.stdout, prog.report()
        # The record still expires on time, after the step back too.
        clock.advance(300)
        prog.wait_output("Reauthenticating STA %s" % STA_OK, timeout=10)
        assert peer.receive().user_name() == user_name(STA_OK)


def test_detached_daemon_serves_with_log_file_only(tb):
    users = [RadiusUser("021122-334455", PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    daemon_pid = None
    try:
        text = conf(1812, extra="radius_log_file /tmp/pellwick.log\n")
        prog, driver = start_pellwick(tb, text, "-n", IFNAME, "-d")
        assert prog.wait(10) == 0, prog.report()
        entry = tb.sim.wait_for(lambda r: r.kind == "ioctl" and r.code == 0x89F6, timeout=20)
        daemon_pid = entry.pid
        assert daemon_pid != prog.pid
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        log_path = tb.view.host_path("/tmp/pellwick.log")
        wait_until(lambda: "Access-Accept processed for %s\n" % STA_OK in open(log_path).read(), 5,
                   "the log file")
        # Detached: standard output is gone even though the file asks for it.
        assert prog.stdout == "" and prog.stderr == ""
        with open("/proc/%d/stat" % daemon_pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert int(fields[3]) == daemon_pid  # session leader (field 6: session id)
    finally:
        if daemon_pid is not None:
            try:
                os.kill(daemon_pid, 9)
            except ProcessLookupError:
                pass
        server.stop()


@pytest.mark.parametrize("detached", [False, True], ids=["attached", "detached"])
def test_vendor_action_gets_standard_streams_only(tb, detached):
    """The action's shell gets standard input, output and error, and nothing
    else of the daemon: neither its RADIUS and driver sockets nor a descriptor
    it inherited without close-on-exec. Detached, the three come from
    /dev/null, standard input included."""
    # -n names the station in the other user-name format.
    users = [RadiusUser("021122-334455" if detached else user_name(STA_OK), PRIMARY_PASSWORD, number=4242)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    recorder = FdRecorder(tb.view, "/tmp/bin/vsa-action")
    held, release = pipe_holder()
    daemon_pid = None
    try:
        action = ("radius_vsa_start \nradius_vsa_vendor_id %d\nradius_vsa_attr_type %d\n"
                  "radius_vsa_attr_action /tmp/bin/vsa-action\nradius_vsa_end \n" % (VENDOR_ID, VENDOR_ATTR))
        tb.netns.add_ifb(IFNAME)
        driver = PellwickDriver(tb.sim, IFNAME)
        tb.view.file("/etc/pellwick.conf", conf(1812, extra="radius_log_file /tmp/pellwick.log\n" + action))
        args = ("-n", IFNAME, "-d") if detached else (IFNAME,)
        try:
            prog = tb.program(pellwick_binary(), *args, pass_fds=(held,)).start()
        finally:
            release()
        if detached:
            assert prog.wait(10) == 0, prog.report()
            daemon_pid = tb.sim.wait_for(lambda r: r.kind == "ioctl" and r.code == 0x89F6, timeout=20).pid
        else:
            daemon_pid = prog.pid
            wait_ready(prog, driver)
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        runs = wait_until(recorder.runs, 5, "the action")
        assert [r["argv"] for r in runs] == [["4242"]]
        assert set(runs[0]["fds"]) == {0, 1, 2}, runs
        if detached:
            assert runs[0]["fds"][0] == "/dev/null", runs
        own = inheritable(daemon_pid)
        assert set(own) == {held}, own
    finally:
        if detached and daemon_pid is not None:
            try:
                os.kill(daemon_pid, 9)
            except ProcessLookupError:
                pass
        server.stop()


def test_one_wait_serves_radius_then_netlink_then_the_tick(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        prog, driver = start_pellwick(tb, conf(peer.port, timeout=60))
        # Deny mode is set once all sockets exist; the daemon then sleeps
        # before its first wait, so both sockets are readable when it starts.
        driver.wait_for(("acl", 2), timeout=10)
        ss = tb.netns.run(["ss", "-H", "-uanp"]).stdout
        port = next(int(line.split()[3].rsplit(":", 1)[1]) for line in ss.splitlines() if "pellwick" in line)
        peer.sock.sendto(bytes([2, 99, 0, 20]) + b"\0" * 16, ("127.0.0.1", port))
        register(tb, STA_OK)
        peer.receive(timeout=15)
        lines = prog.wait_output("process timeout event").splitlines()
        order = [next(i for i, line in enumerate(lines) if text in line) for text in (
            "[INFO]:received radius messege.", "[CRIT]:Received faked radius-reply 99!",
            "[DEBUG]:received netlink messege.", "[DEBUG]:New station " + STA_OK,
            "[DEBUG]:process timeout event")]
        assert order == sorted(order), "\n".join(lines)


@pytest.mark.parametrize("server_signs,required,admitted", [
    (True, False, True),
    (True, True, True),
    (False, False, True),
    (False, True, False),
], ids=["signed_optional", "signed_required", "unsigned_optional", "unsigned_required"])
def test_message_authenticator_against_freeradius(tb, server_signs, required, admitted):
    # The server insists on a valid Message-Authenticator in every request.
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD, message_authenticator=server_signs)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users,
                        require_message_authenticator=True).start()
    try:
        extra = "radius_require_message_authenticator %d\n" % int(required)
        prog, driver = start_pellwick(tb, conf(1812, retries=1, timeout=60, extra=extra))
        wait_ready(prog, driver)
        register(tb, STA_OK)
        if admitted:
            driver.wait_for(("authorize", STA_OK), timeout=10)
            assert ("Found attribute 80, length: 18\n" in prog.stdout) == server_signs
        else:
            prog.wait_output("radius response without message-authenticator refused\n", timeout=10)
            assert ("authorize", STA_OK) not in driver.snapshot()
        assert server.logins() == [("ok", user_name(STA_OK))]
    finally:
        server.stop()


def test_scripted_reply_without_message_authenticator_refused_when_required(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        extra = "radius_require_message_authenticator 1\n"
        prog, driver = start_pellwick(tb, conf(peer.port, timeout=60, retries=1, extra=extra))
        wait_ready(prog, driver)
        register(tb, STA_OK)
        req = peer.receive()
        peer.reply(req, ACCESS_ACCEPT)
        prog.wait_output("radius response without message-authenticator refused\n", timeout=5)
        peer.reply(req, ACCESS_ACCEPT, message_authenticator=b"\x00" * 16)
        prog.wait_output("Faked radius response (wrong message-authenticator!)\n", timeout=5)
        assert ("authorize", STA_OK) not in driver.snapshot()
        peer.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
        driver.wait_for(("authorize", STA_OK), timeout=5)


def test_server_named_by_host_name_is_answered(tb):
    users = [RadiusUser(user_name(STA_OK), PRIMARY_PASSWORD)]
    server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, PRIMARY_SECRET, users).start()
    try:
        tb.view.file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 radius-primary.test\n")
        text = conf(1812, retries=1, timeout=60).replace(
            "radius_primary_server 127.0.0.1", "radius_primary_server radius-primary.test")
        prog, driver = start_pellwick(tb, text)
        wait_ready(prog, driver)
        register(tb, STA_OK)
        driver.wait_for(("authorize", STA_OK), timeout=10)
        assert "sending access-request %s to radius-primary.test" % STA_OK in prog.stdout
    finally:
        server.stop()


def _fifo(path):
    os.mkfifo(path, 0o600)


def _device(path):
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))


def _foreign_file(path):
    with open(path, "w") as f:
        f.write("precious\n")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("make", [_fifo, _device, _foreign_file], ids=["fifo", "device", "foreign_file"])
def test_log_path_that_is_not_our_file_is_refused_and_start_up_goes_on(tb, make):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        tb.view.dir("/tmp", opaque=True)
        make(tb.view.host_path("/tmp/pellwick.log"))
        text = conf(peer.port, timeout=60, extra="radius_log_file /tmp/pellwick.log\n")
        prog, driver = start_pellwick(tb, text)
        wait_ready(prog, driver)
        register(tb, STA_OK)
        req = peer.receive()
        peer.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
        driver.wait_for(("authorize", STA_OK), timeout=5)
        assert prog.stderr == "unable to open /tmp/pellwick.log for logging!!\n"
        if make is _foreign_file:
            assert open(tb.view.host_path("/tmp/pellwick.log")).read() == "precious\n"


def test_flood_of_unexpected_datagrams_keeps_the_log_small(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        # The default level: only CRIT lines, the ones a flood used to multiply.
        text = conf(peer.port, timeout=60, retries=1).replace("radius_log_level 7", "radius_log_level 1")
        prog, driver = start_pellwick(tb, text)
        driver.wait_for(("stainfo",), timeout=20)
        register(tb, STA_OK)
        req = peer.receive()
        garbage = bytes([2, (req.identifier + 100) % 256, 0, 20]) + b"\0" * 16
        flood = 20000
        for _ in range(flood):
            peer.send_raw(req, garbage)
        prog.wait_output("more unexpected RADIUS datagrams\n", timeout=10)
        # The answer is the barrier: everything sent before it has been read.
        peer.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
        driver.wait_for(("authorize", STA_OK), timeout=10)
        out = prog.stdout
        faked = out.count("Received faked radius-reply")
        summaries = [line for line in out.splitlines() if "more unexpected RADIUS datagrams" in line]
        assert faked <= 10 * (len(summaries) + 1), faked
        assert faked + sum(int(line.split("]:")[1].split()[0]) for line in summaries) <= flood
        assert len(out) < 16 * 1024, len(out)


def test_station_whose_event_was_lost_in_an_overrun_is_found_again(tb):
    with ScriptedPeer(tb.netns, "127.0.0.1", 0, PRIMARY_SECRET) as peer:
        prog, driver = start_pellwick(tb, conf(peer.port, timeout=60))
        wait_ready(prog, driver)
        scans = driver.snapshot().count(("stainfo",))
        # While the daemon is stopped its netlink queue overflows; the
        # registration of STA_OTHER is lost with the rest.
        prog.send_signal(signal.SIGSTOP)
        try:
            driver.associated = [STA_OTHER]
            nl = tb.netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, rtnl.NETLINK_ROUTE)
            try:
                nl.bind((0, 0))
                filler = rtnl.link_message(tb.netns.ifindex(IFNAME) + 1000, extra_attrs=b"\0" * 8000)
                for _ in range(2000):
                    nl.sendto(filler, (0, rtnl.RTMGRP_LINK))
                nl.sendto(rtnl.link_message(tb.netns.ifindex(IFNAME), [rtnl.iw_registered(mac_bytes(STA_OTHER))]),
                          (0, rtnl.RTMGRP_LINK))
            finally:
                nl.close()
        finally:
            prog.send_signal(signal.SIGCONT)
        req = peer.receive()
        assert req.user_name() == user_name(STA_OTHER)
        assert driver.snapshot().count(("stainfo",)) == scans + 1
        peer.reply(req, ACCESS_ACCEPT, message_authenticator="valid")
        driver.wait_for(("authorize", STA_OTHER), timeout=5)
