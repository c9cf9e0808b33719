"""The simulated access point end to end: the whole road asserted by
--check, the shell relayed to the host until SIGTERM, and a failure
reported and cleaned up. Relays use a free port, never 10000."""
import json
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = os.environ.get("TB_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("TB_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "simulated_ap.py")
PYTHON = "/usr/bin/python3"


def start(*args, build=BUILD_DIR, tmpdir=None):
    env = dict(os.environ)
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    return subprocess.Popen([PYTHON, SCRIPT, "--build", build] + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def leftovers(pid):
    """Namespaces a run of the script left behind."""
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    ns = [n for n in names if re.match(r"^tb%dx\d+$" % pid, n)]
    return ns


def ask(sock, line, until, timeout=5.0):
    """Sends a line and reads until `until` shows (or the stream ends)."""
    sock.sendall(line.encode() + b"\n")
    sock.settimeout(1.0)
    buf = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and until.encode() not in buf:
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace")


def finish(proc, timeout=180):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def unwrapped(out):
    """The log with each wrapped line joined again."""
    return re.sub(r"\n {4,}(?=\S)", " ", out)


def test_check_asserts_every_road(tmp_path_factory):
    """Through run.sh, called from another folder with --keep relative to it."""
    work = tmp_path_factory.mktemp("work")      # short: socket paths live in it
    caller = tmp_path_factory.mktemp("caller")
    keep = caller / "relkeep"
    env = dict(os.environ, TMPDIR=str(work))
    proc = subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "scripts", "run.sh"), "--check", "--port", "0",
                             "--keep", "relkeep", "--build", BUILD_DIR], cwd=caller, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    status, out, err = finish(proc, timeout=400)
    assert status == 0, out + err
    assert not os.path.exists(os.path.join(SOURCE_DIR, "relkeep"))
    out = out[out.index("box (namespace"):]          # what deps.sh and the build printed comes first
    width = max(len(l) for l in out.splitlines() if "kept in" not in l)
    assert width < 100, "a line of %d characters" % width
    out = unwrapped(out)
    solicited = r"ff02::1:ff00:13 at wlan1"
    roads = [
        r"join 239\.1\.1\.1 from host1 \(eth1\) -> snooper event 100 \(MDB updated\) "
        r"-> vorlind asks for the MDB \(snooper message 17\) -> MDB: 239\.1\.1\.1 at eth1, " + solicited +
        r" -> flood table to the snooper \(message 14\): 239\.1\.1\.1 to eth1 "
        r"-> switch request 624 \(set group entry\) port map 0x02 vlan 1\n",
        # Ports of a flood list in order, whatever order the snooper holds them in.
        r"join 239\.1\.1\.1 from host2 \(wlan0\) .*-> flood table to the snooper \(message 14\): "
        r"239\.1\.1\.1 to eth1,wlan0 -> WLAN message type 7 \(multicast table\) to wlan0: "
        r"239\.1\.1\.1 <- 02:50:00:00:00:12\n",
        r"join ff0e::1:1 from host3 \(wlan1\) .*-> WLAN message type 7 \(multicast table\) to wlan1: "
        r"ff0e::1:1 <- 02:50:00:00:00:13",
        r"leave 239\.1\.1\.1 from host1 \(eth1\) .*-> switch request 625 \(clear group entry\) port map 0x02",
        r"leave 239\.1\.1\.1 from host2 \(wlan0\) .*-> WLAN message type 7 \(multicast table\) to wlan0: "
        r"empty, table cleared",
        # Every name on a road is introduced before it.
        r"host3 speaks IPv6, so it joins the solicited-node group ff02::1:ff00:13 ",
        r"quarlen reads a simulated driver of its own.*radios wifi0 and wifi1; VAP ath0 on wifi0 "
        r"with station 02:11:22:33:44:55 .*VAP ath1 on wifi1 with station 02:55:00:00:00:01",
        r"\.\.\. starting pellwick wlan0; .*pausing a few seconds",
        r"station 02:11:22:33:44:55 registers on wlan0 .*login ok -> Access-Accept .*-> admitted",
        r"station 02:66:77:88:99:aa registers on wlan0 .*login incorrect -> Access-Reject "
        r"-> kept out",
        r"diag 0x4200 \(MAC 0\) -> obeldiag answers 0.*ventuctl in /data/vendor/wifi: "
        r"obel_trace_load_config, obel_trace_start, quit",
        r"Node Level Stats: 02:11:22:33:44:55 \(under VAP ath0\)",
        r"shell relay 127\.0\.0\.1:\d+: 'md p' answers QueueThreshold=\d+",
        # The daemons' own status documents tell the same story.
        r"vorlind -s: br-lan with \d+ MDB entries, \d+ ports",
        r"pellwick -s wlan0: .*02:(11:22:33:44:55|66:77:88:99:aa) \w+, 02:(11:22:33:44:55|66:77:88:99:aa) \w+",
    ]
    for road in roads:
        assert re.search(road, out), "no line matching %r in:\n%s" % (road, out)
    assert "MISSING" not in out
    assert re.search(r"check passed\n.*kept in %s\n$" % re.escape(str(keep)), out)
    assert leftovers(proc.pid) == []
    assert os.listdir(work) == []      # its work folder is gone
    # What --keep leaves for reading afterwards.
    kept = {str(p.relative_to(keep)): p.read_text(errors="replace") for p in keep.rglob("*") if p.is_file()}
    assert "switch" in kept["box/requests.log"]
    assert "coming up..." in kept["box/1-pellwick.stdout"]
    assert "Node Level Stats: 02:11:22:33:44:55 (under VAP ath0)" in kept["quarlen.stdout"]
    assert "Login OK" in kept["freeradius.log"]
    assert unwrapped(kept["simulated-ap.log"]).rstrip().endswith("check passed")
    assert {"obeldiag.stdout", "obeldiag.stderr", "quarlen-requests.log", "box/0-vorlind.stdout"} <= set(kept)
    # The configuration files the programs ran with, without the RADIUS secrets.
    assert "WifiDevice=wlan0,wlan1" in kept["etc/vorlind.conf"]
    assert "radius_primary_server 127.0.0.1" in kept["etc/pellwick.conf"]
    assert re.findall(r"^radius_primary_(?:secret|password) (.*)$", kept["etc/pellwick.conf"], re.M) == [
        "(not kept)"] * 2
    # What obeldiag wrote.
    assert kept["obeldiag/obel_trace_config.bin"].startswith("seq_start;")
    assert kept["obeldiag/ventuctl-stdin.0.txt"] == "obel_trace_load_config\nobel_trace_start\nquit\n"


def test_the_same_run_prints_the_same_roads():
    runs = [finish(start("--check", "--no-relay")) for _ in range(2)]
    for status, out, err in runs:
        assert status == 0, out + err
    roads = [[l for l in unwrapped(out).splitlines() if " -> " in l] for _, out, _ in runs]
    assert roads[0] and roads[0] == roads[1]


class Output:
    """What a running job printed so far, read as it comes."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.text = ""

    def until(self, pattern, timeout=150):
        """The output up to the first match of pattern after what was read
        before; fails when the job ends or the timeout passes first."""
        start = len(self.text)
        deadline = time.monotonic() + timeout
        while True:
            m = re.compile(pattern).search(unwrapped(self.text[start:]))
            if m:
                return self.text
            left = deadline - time.monotonic()
            assert left > 0, "no %r in:\n%s" % (pattern, self.text)
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                chunk = os.read(self.fd, 65536).decode(errors="replace")
                assert chunk, "the job ended without %r:\n%s" % (pattern, self.text)
                self.text += chunk


def test_shell_is_relayed_until_sigterm():
    with socket.socket() as probe:          # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    proc = subprocess.Popen([PYTHON, SCRIPT, "--build", BUILD_DIR, "--port", str(port)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        output = Output(proc)
        text = output.until("Ctrl-C to stop")
        assert "nc 127.0.0.1 %d" % port in text, text
        host2 = re.search(r"host2 ([0-9a-f:]{17}) behind wlan0", text).group(1)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            freq = ask(s, "wlan freq wlan0", "wlan0 uses 2G frequency")
            assert "wlan0 uses 2G frequency" in freq, freq
            # host2 joined again for the exploring and stays a member.
            table = ask(s, "mc iffwd", host2)
            assert "Interface wlan0" in table and host2 in table, table
            # quarlen by hand against the simulated access point, then the
            # shell again.
            doc = ask(s, "quarlen -a -R -j", "(quarlen exit status 0)", timeout=30)
            doc = json.loads(doc.split("(quarlen exit status")[0])
            radios = {r["name"]: r for r in doc["access_point"]["radios"]}
            assert sorted(radios) == ["wifi0", "wifi1"]
            stations = {v["name"]: v["stations"] for r in radios.values() for v in r["vaps"]}
            # 2.4 GHz channels are 20 or 40 MHz wide.
            assert [st["band_width"] for st in stations["ath0"]] == [20]
            assert "wlan0 uses 2G frequency" in ask(s, "wlan freq wlan0", "wlan0 uses 2G frequency")
            missing = ask(s, "quarlen -r -i wifi9", "(quarlen exit status", timeout=30)
            assert "Could not find specified radio" in missing, missing
            # Both daemons' status, as JSON, through the relay.
            for line, key in (("vorlind -s", "bridges"), ("pellwick -s wlan0", "stations")):
                program = line.split()[0]
                answer = ask(s, line, "(%s exit status 0)" % program, timeout=30)
                assert key in json.loads(answer.split("(%s exit" % program)[0]), answer
            assert "only 'pellwick -s IFNAME' runs here" in ask(s, "pellwick wlan0", "runs here")
            # A line no shell could mean reaches the shell, not a program.
            assert "quarlen exit status" not in ask(s, "quarlenx -a", "\n")
        # A join made by hand in a host's namespace, after the scripted ones.
        ns, ifname = re.search(r"host1 \S+ behind eth1 \(namespace (\w+), interface (\w+)\)", text).groups()
        subprocess.run(["ip", "-n", ns, "address", "add", "239.2.2.2/32", "dev", ifname, "autojoin"], check=True)
        road = output.until(r"join 239\.2\.2\.2 at eth1 \(live\) -> .*switch request 624 \(set group entry\) "
                            r"port map 0x02 vlan 1\n", timeout=30)
        subprocess.run(["ip", "-n", ns, "address", "del", "239.2.2.2/32", "dev", ifname], check=True)
        road = output.until(r"leave 239\.2\.2\.2 at eth1 \(live\) -> .*switch request 625 \(clear group entry\)",
                            timeout=30)
        assert "MISSING" not in road
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        status, out, err = finish(proc, timeout=60)
        assert status == 0, output.text + out.decode() + err.decode()
        assert "stopping" in out.decode()
        assert leftovers(proc.pid) == []
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_the_next_run_removes_what_a_killed_one_left(tmp_path_factory):
    work = tmp_path_factory.mktemp("work")
    proc = start("--no-relay", tmpdir=work)
    try:
        Output(proc).until("Ctrl-C to stop")
    finally:
        proc.kill()                              # no clean-up of its own
        proc.wait()
    assert leftovers(proc.pid)
    assert os.listdir(work)

    def processes_in(path):
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if str(path).encode() in f.read():
                        pids.append(pid)
            except OSError:
                pass
        return pids

    # The next run, even one that stops early.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        status, out, err = finish(start("--port", str(busy.getsockname()[1]), tmpdir=work), timeout=60)
    assert status == 1, out + err
    assert leftovers(proc.pid) == []
    assert os.listdir(work) == []
    assert processes_in(work) == []


@pytest.fixture
def broken_build():
    """A build tree whose obeldiag ends at once; everything else is the real
    one. It lies outside /tmp, which the programs' views replace."""
    path = tempfile.mkdtemp(prefix="simulated-ap-broken-", dir=BUILD_DIR)
    try:
        yield pathlib.Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def test_program_that_does_not_start_fails_the_run_and_is_cleaned_up(broken_build):
    build = broken_build
    for sub in ("vorlind", "pellwick", "quarlen", "testbed"):
        (build / sub).mkdir(parents=True)
    for rel in ("vorlind/vorlind", "pellwick/pellwick", "quarlen/quarlen", "testbed/libtb_preload.so"):
        os.symlink(os.path.join(BUILD_DIR, rel), build / rel)
    (build / "obeldiag").mkdir()
    fake = build / "obeldiag" / "obeldiag"
    fake.write_text("#!/bin/sh\necho 'no diag here' >&2\nexit 3\n")
    fake.chmod(0o755)
    proc = start("--check", "--no-relay", build=str(build))
    status, out, err = finish(proc)
    assert status == 1, out + err
    assert "FAILED: obeldiag did not start" in out
    assert "no diag here" in out
    assert "check passed" not in out
    assert leftovers(proc.pid) == []


def test_busy_relay_port_is_told_before_anything_starts():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        proc = start("--port", str(port))
        status, out, err = finish(proc, timeout=60)
    assert status == 1, out + err
    assert "FAILED: cannot listen on 127.0.0.1:%d" % port in out
    assert "--no-relay" in out
    assert "vorlind -d" not in out
    assert leftovers(proc.pid) == []
