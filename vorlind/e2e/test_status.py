"""vorlind -s end to end: the status document read back against what the
simulated snooper, switch and radios saw, parsed with jq, refused to anyone
but root, and served while another client holds its connection open; and
the rpcd plugin that puts it on ubus, run as rpcd runs it."""
import json
import os
import socket
import subprocess

import pytest

from conftest import CONF, DBG_LEVELS, VORLIND, Lan, wlan_messages
from testbed.core import paths
from testbed.core.waits import wait_until
from testbed.peers.snooper import FILTER_EXCLUDE, FILTER_INCLUDE, MSG_GET_MDB, mdb_entry

SOCK_DIR = "/run/vorlind"
MAC_SW = "02:00:00:00:01:01"
MAC_2G = "02:00:00:00:02:01"
MAC_5G = "02:00:00:00:05:01"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def jq(text):
    """The document as jq reads it: jq must accept it, and its compact form is parsed back."""
    out = subprocess.run(["jq", "-c", "."], input=text, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def status(lan):
    p = lan.tb.run(VORLIND, "-s")
    assert p.returncode == 0, p.report()
    return jq(p.stdout)


def bridge(doc, name="br-lan"):
    (b,) = [b for b in doc["bridges"] if b["name"] == name]
    return b


@pytest.fixture
def lan(tb):
    # A folder of the test's own stands for /var/run/vorlind, so that every
    # program of the test sees the daemon's socket and the host's /run is left alone.
    tb.view.dir(SOCK_DIR)
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    return lan


def test_status_follows_the_mdb_into_switch_and_radios(lan):
    sw, g2, g5 = lan.ifindex("eth1"), lan.ifindex("kev0"), lan.ifindex("kev1")
    empty = status(lan)
    assert bridge(empty)["mdb"] == [] and bridge(empty)["flood"] == []
    assert empty["switch"]["entries"] == []

    before = status(lan)["counters"]
    lan.answer("br-lan", [
        mdb_entry("239.1.1.1", sw, MAC_SW),
        mdb_entry("239.1.1.2", sw, MAC_SW, FILTER_INCLUDE, ["10.0.0.1"]),
        mdb_entry("239.1.1.1", g2, MAC_2G),
        mdb_entry("ff0e::10", g5, MAC_5G, FILTER_EXCLUDE, ["2001:db8::1"]),
    ])
    lan.sim.wait_for(lambda r: len(wlan_messages(lan.sim)) >= 2)
    doc = status(lan)
    b = bridge(doc)

    assert b["mdb"] == [
        {"group": "239.1.1.1", "port": "eth1", "ifindex": sw, "node": MAC_SW, "filter": "none", "sources": []},
        {"group": "239.1.1.2", "port": "eth1", "ifindex": sw, "node": MAC_SW, "filter": "include",
         "sources": ["10.0.0.1"]},
        {"group": "239.1.1.1", "port": "kev0", "ifindex": g2, "node": MAC_2G, "filter": "none", "sources": []},
        {"group": "ff0e::10", "port": "kev1", "ifindex": g5, "node": MAC_5G, "filter": "exclude",
         "sources": ["2001:db8::1"]},
    ]
    flood = {e["group"]: sorted(e["ports"]) for e in b["flood"]}
    assert flood == {"239.1.1.1": ["eth1", "kev0"], "239.1.1.2": ["eth1"], "ff0e::10": ["kev1"]}
    ports = {p["name"]: p for p in b["ports"]}
    assert {n: p["hardware"] for n, p in ports.items()} == {
        "eth1": "switch", "kev0": "radio 2.4 GHz", "kev1": "radio 5 GHz"}
    assert [(g["group"], [n["mac"] for n in g["nodes"]]) for g in ports["kev1"]["groups"]] == [
        ("ff0e::10", [MAC_5G])]
    assert ports["kev1"]["groups"][0]["nodes"][0]["sources"] == ["2001:db8::1"]

    # What the switch holds, as the simulated switch itself has it.
    held = {(e["source"] or "*", e["group"], int(e["portmap"], 16), e["vlan"]) for e in doc["switch"]["entries"]}
    assert held == {tuple(e) for e in lan.switch.entries()}

    # The counters against the simulator's own log.
    c = doc["counters"]
    assert c["switch_requests"] == len(lan.switch.requests())
    assert c["radio_requests"] == len(wlan_messages(lan.sim)) and c["radio_failed"] == 0
    assert c["passes"] - before["passes"] >= 1
    queries = [m for m in lan.snooper.requests() if m.type == MSG_GET_MDB]
    assert c["mdb_queries"] == len(queries)


def test_overflow_and_refusals_are_counted(lan):
    sw = lan.ifindex("eth1")
    # 70 groups: more than the 64 entries a first query offers room for, and
    # more than the 16 a flood table and a port table hold.
    entries = [mdb_entry("239.9.0.%d" % i, sw, MAC_SW) for i in range(1, 71)]
    before = status(lan)["counters"]
    mark = lan.snooper.mark()
    lan.snooper.set_mdb("br-lan", entries)
    assert lan.snooper.push_mdb_updated("br-lan")
    # The overflow answer makes vorlind reopen its socket and ask again with
    # room enough: wait for that answer, not the first.
    lan.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan"
                              and m.buf_len >= len(b"".join(entries)), start=mark)
    lan.settle()
    doc = status(lan)
    c = doc["counters"]
    assert c["overflow_answers"] - before["overflow_answers"] == 1
    assert c["refused"]["flood_group"] - before["refused"]["flood_group"] == 70 - 16
    assert c["refused"]["port_group"] - before["refused"]["port_group"] == 70 - 16
    assert len(bridge(doc)["mdb"]) == 70
    assert len(bridge(doc)["flood"]) == 16


def test_error_documents_parse_and_fail(tb):
    # No daemon: exit 1, the reason on stderr, an error object on stdout.
    tb.view.dir(SOCK_DIR)
    p = tb.run(VORLIND, "-s")
    assert p.returncode == 1
    assert "no daemon answers" in p.stderr
    assert "error" in jq(p.stdout)


def test_non_root_is_refused(lan):
    host_dir = lan.tb.view.host_path(SOCK_DIR)
    assert os.stat(host_dir).st_mode & 0o777 == 0o700
    # The folder keeps others out...
    p = lan.tb.run(*NOBODY, VORLIND, "-s")
    assert p.returncode == 1 and "Permission denied" in p.stderr
    assert "error" in jq(p.stdout)
    # ...and with it opened up, the daemon's own check of the peer still does.
    os.chmod(host_dir, 0o755)
    os.chmod(os.path.join(host_dir, "status.sock"), 0o777)
    p = lan.tb.run(*NOBODY, VORLIND, "-s")
    assert p.returncode == 1, p.report()
    assert jq(p.stdout) == {"error": "permission denied"}
    assert "bridges" in status(lan)


@pytest.mark.parametrize("listening", [False, True], ids=["left by a run that ended", "still served"])
def test_a_socket_file_found_at_start(tb, listening):
    host_dir = tb.view.dir(SOCK_DIR)
    path = os.path.join(host_dir, "status.sock")
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        other.bind(path)
        inode = os.stat(path).st_ino
        if listening:
            other.listen(1)
        else:
            other.close()
        lan = Lan(tb)
        lan.start()
        if listening:
            # Someone serves it: it stays theirs, and this daemon says so.
            lan.wait_stderr("status socket: /var/run/vorlind/status.sock is served by another daemon")
            assert os.stat(path).st_ino == inode
        else:
            # A file nobody listens on refuses connections: this one answers.
            assert "bridges" in status(lan)
    finally:
        other.close()


def test_a_client_that_holds_on_does_not_stop_others(lan):
    path = os.path.join(lan.tb.view.host_path(SOCK_DIR), "status.sock")
    idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    half = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        idle.connect(path)           # says nothing at all
        half.connect(path)
        half.sendall(b"sta")         # half a request line
        assert "bridges" in status(lan)
        lan.answer("br-lan", [mdb_entry("239.1.1.1", lan.ifindex("eth1"), MAC_SW)])
        assert len(bridge(status(lan))["mdb"]) == 1
        # Both are dropped by the daemon in the end: the read sees the close.
        for s in (idle, half):
            s.settimeout(10)
            assert s.recv(100) == b""
    finally:
        idle.close()
        half.close()


def big_mdb(lan, n):
    """Makes br-lan's MDB n listeners of n groups and waits until vorlind has
    read it whole (past the overflow answer that grows its room)."""
    sw = lan.ifindex("eth1")
    entries = [mdb_entry("239.%d.%d.%d" % (9 + i // 65536, i // 256 % 256, i % 256), sw, MAC_SW) for i in range(n)]
    mark = lan.snooper.mark()
    lan.snooper.set_mdb("br-lan", entries)
    assert lan.snooper.push_mdb_updated("br-lan")
    lan.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan"
                              and m.buf_len >= len(b"".join(entries)), start=mark, timeout=20)
    lan.settle()


def test_a_client_that_never_reads_is_dropped_and_blocks_nobody(lan):
    # 4000 entries: a document of some 400 kB, more than a Unix socket takes
    # before its reader reads.
    big_mdb(lan, 4000)
    whole = lan.tb.run(VORLIND, "-s").stdout
    assert len(jq(whole)["bridges"][0]["mdb"]) == 4000
    path = os.path.join(lan.tb.view.host_path(SOCK_DIR), "status.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stuck:
        stuck.connect(path)
        stuck.sendall(b"status\n")
        # While it holds most of the document unread, others are served and
        # the snooper's events handled.
        assert len(bridge(status(lan))["mdb"]) == 4000
        lan.answer("br-lan", [mdb_entry("239.1.1.1", lan.ifindex("eth1"), MAC_SW)])
        assert len(bridge(status(lan))["mdb"]) == 1
        lan.wait_stderr("status client dropped: not served within 3000 ms", timeout=15)
        stuck.settimeout(10)
        got = b""
        while True:
            chunk = stuck.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        assert 0 < len(got) < len(whole)
        assert whole.startswith(got.decode())


@pytest.mark.parametrize("line, answer", [
    (b"status\r\n", None),
    (b"STATUS\n", {"error": "unknown request"}),
    (b"status extra\n", {"error": "unknown request"}),
    (b"\n", {"error": "unknown request"}),
    (b"x" * 64, {"error": "request too long"}),  # the longest line fits 63 bytes and its newline
    (b"status", None),              # no newline, then the end of the request
])
def test_request_lines(lan, line, answer):
    path = os.path.join(lan.tb.view.host_path(SOCK_DIR), "status.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(line)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    doc = jq(data.decode())
    if answer is None:
        assert "bridges" in doc and "counters" in doc
    else:
        assert doc == answer


# A stand-in ovs-vsctl that records each link it is asked about, says "no
# bridge" at once, and hangs for the link hang0.
OVS_STANDIN = """#!/bin/sh
printf '%s\\n' "$2" >> /tmp/ovs-calls
[ "$2" = hang0 ] && exec sleep 60
exit 2
"""
OVS_TIMEOUT = "ovs-vsctl br-exists hang0 gave no answer within 3000 ms"


def test_ovs_vsctl_runs_and_timeouts_are_counted(tb):
    tb.view.dir(SOCK_DIR)
    tb.view.file("/tmp/bin/ovs-vsctl", OVS_STANDIN, 0o755)
    lan = Lan(tb)
    tb.netns.add_ifb("hang0")
    mark = lan.snooper.mark()
    lan.vorlind = tb.start(VORLIND, "-d", "-C", CONF,
                           env={"VORLIND_DBG_LEVELS": DBG_LEVELS, "PATH": "/tmp/bin:/usr/bin:/bin"})
    lan.snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan", timeout=10, start=mark)
    lan.wait_stderr(OVS_TIMEOUT, timeout=15)

    def calls():
        return tb.view.read("/tmp/ovs-calls", "r").split()

    # A run is counted when it starts and recorded once the tool runs: wait
    # until both agree, between two tries of the hanging link.
    def agreed():
        doc = status(lan)
        return doc if doc["counters"]["ovs_vsctl_runs"] == len(calls()) else None
    before = lan.vorlind.stderr.count(OVS_TIMEOUT)
    doc = wait_until(agreed, 20, "the run count to match the tool's record")
    after = lan.vorlind.stderr.count(OVS_TIMEOUT)
    assert {"lo", "eth1", "hang0"} <= set(calls())
    assert before <= doc["counters"]["ovs_vsctl_timeouts"] <= after


# ---------------------------------------------------------------- rpcd
PLUGIN_SRC = os.path.join(paths.SOURCE_DIR, "packaging", "openwrt", "apfirmware", "files", "vorlind.rpcd")
PLUGIN = "/usr/libexec/rpcd/vorlind"


def install_plugin(tb):
    """The plugin and the daemon where the package puts them."""
    with open(PLUGIN_SRC) as f:
        tb.view.file(PLUGIN, f.read(), 0o755)
    tb.view.symlink("/usr/sbin/vorlind", VORLIND)


def rpcd(tb, *args, stdin="{}"):
    """Runs the plugin as rpcd does, its arguments as JSON on standard input,
    under busybox ash."""
    tb.view.file("/tmp/rpcd-args.json", stdin)
    return tb.run("busybox", "ash", "-c", 'exec busybox ash "$0" "$@" </tmp/rpcd-args.json', PLUGIN, *args)


@pytest.fixture
def plugin_lan(tb):
    install_plugin(tb)
    tb.view.dir(SOCK_DIR)
    lan = Lan(tb)
    lan.switch.set_ports(MAC_SW, 0x02)
    lan.start()
    return lan


def test_rpcd_plugin_lists_status_and_answers_with_the_document(plugin_lan):
    lan = plugin_lan
    p = rpcd(lan.tb, "list", stdin="")
    assert p.returncode == 0, p.report()
    assert jq(p.stdout) == {"status": {}}

    lan.answer("br-lan", [mdb_entry("239.1.1.1", lan.ifindex("eth1"), MAC_SW)])
    p = rpcd(lan.tb, "call", "status")
    assert p.returncode == 0, p.report()
    doc = jq(p.stdout)
    assert [(e["group"], e["port"]) for e in bridge(doc)["mdb"]] == [("239.1.1.1", "eth1")]
    assert doc["counters"]["passes"] >= 1

    p = rpcd(lan.tb, "call", "reboot")
    assert p.returncode == 1 and jq(p.stdout) == {"error": "unknown method"}


def test_rpcd_plugin_without_a_daemon_answers_with_the_reason(tb):
    install_plugin(tb)
    tb.view.dir(SOCK_DIR)
    p = rpcd(tb, "call", "status")
    assert p.returncode == 1
    assert "no daemon answers" in jq(p.stdout)["error"]
