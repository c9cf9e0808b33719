"""pellwick benchmarks.

Every time below is taken on the wire: an AF_PACKET capture on the loopback
of the bench's namespace, where pellwick, radclient, the plain sender and
FreeRADIUS all send, with kernel timestamps (SO_TIMESTAMPNS), from the first
request seen to the last answer. Each side is timed the same way, so neither
radclient's start-up nor pellwick's log writing is counted. Clients are told
apart by running one at a time; requests and answers are paired by source
port and identifier, and a station is its User-Name. A retransmission is a
second request for the same User-Name; one is "needless" when the server
had already answered that station. Runs in which radclient retransmitted
are marked ("*" needlessly, "+" after requests the server dropped) and left
out of its median and of the ratios.

Every bed's FreeRADIUS first answers one untimed round of the plain
sender, so that no side meets a server that has answered nothing yet.
radclient's 255 outstanding now and then overflow the server's receive
queue wherever its run falls (first after the warm-up, or after a
pellwick run with accounting on a server of its own alike); such a run
takes 7-8 s of its retransmissions, is marked "+" and left out as above.

1. Burst: N stations register at once (wireless events in datagrams of 100
   link messages) against a local FreeRADIUS; radclient (-p 255) sends the same
   N Access-Requests, and the plain sender of pellwick.floor.c keeps 64 of them
   outstanding and does nothing else: the server's own floor. The three
   alternate, RUNS times each. pellwick's driver requests are answered by the
   kernel (wlan0 is an ifb device without the private requests, so each fails
   at once and the daemon goes on), which measures the daemon and not the
   driver simulator. Ratios are medians of per-run ratios; the goal is
   0.5 x radclient, or 1.2 x the floor where 0.5 x radclient is below it.
2. Start in the second: the 5000-station burst started 0.05 s and 0.90 s
   into a wall-clock second; retransmissions (goal 0, the server answers
   everything).
3. Loss: 1000 stations with 10 % of the datagrams dropped each way by an
   nftables rule on the input hook of the namespace (on the output hook a drop
   is an EPERM to the sender, not a loss; the capture sees a datagram before
   the input hook drops it). Time until every station's last answer (the one
   that got through: after it nothing is sent again), against the floor that
   the loss rate gives: the median run needs K attempts for its unluckiest
   station, (K - 1) timeouts. The gaps between one station's sends come from
   the capture: none may be shorter than the configured timeout (less 1 ms,
   the daemon's clock step). radclient -r 8 -t 1 under the same rule for
   comparison. Whether a run needs K or K + 1 attempts is luck (at 10 % each
   way about one run in five needs one more than the median run), so a
   median of 7 runs lands a whole timeout above the floor now and then
   without any fault of the scheduler: the section runs 15 times, and also
   prints each run's own floor, (attempts of its unluckiest station - 1)
   timeouts, and how far the run ended above it: the scheduler's own delay.
4. Storm: 100,000 distinct MACs register (unknown to the server, which
   drops their requests unanswered); then a known station registers: the
   time until its first request is on the wire and until the daemon logs it
   authorised. Private memory (Private_Clean + Private_Dirty of
   smaps_rollup) idle and after it.
5. Accounting: the 1000-station burst of 1 again with accounting on
   (FreeRADIUS's accounting listener and detail writer; a Start per station
   on pellwick's own accounting socket), twice: with accounting served by
   the authenticating server itself, and by a second FreeRADIUS on
   127.0.0.2. Only pellwick's side sends accounting, so on a shared server
   radclient and the plain sender meet a server with half the work: that
   row is shown for what it costs a deployment, and the goal (0.8 x
   radclient, or 1.2 x the floor where that is below the floor, as in 1)
   is judged on the row with its own accounting server, where every side
   meets the same authenticating server.
6. Dead servers: N stations register at once with a secondary configured
   while the primary is out: stopped (SIGSTOP) for the first 5 s of a
   1000-station burst, or silent for the whole run (nothing listening) with
   300 stations. Time from the first event to the last "Access-Accept
   processed", with radius_dead_time off (as before) and at 30 s; "to 2nd" is
   the number of stations whose last request went to the secondary, from the
   "sending access-request" lines. Median of runs.
7. Cost: instructions (callgrind) of the whole daemon for a 5000-station
   burst without loss, less those of a run without stations, per station.
8. Tick: instructions (callgrind) of timeout ticks with N stations in the
   table, against the real driver layer: idle (all accepted, nothing due),
   retransmit (every station due for a retransmission) and expire (every
   station accepted and expiring at once, four ticks).

Usage: pellwick.py [--runs N] [SECTION ...], SECTION one of burst, aligned,
loss, storm, acct, dead, cost, tick (all of them by default); --runs sets the
runs of every section, for a quick look while developing.
"""
import contextlib
import ctypes
import hashlib
import math
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from testbed.core import paths, rtnl
from testbed.core.bed import Testbed
from testbed.peers.radius import FreeRadius, RadiusUser

SECRET = "bench-secret"
PASSWORD = "bench-password"
IFNAME = "wlan0"
AUTH_PORT, ACCT_PORT = 1812, 1813
TIMEOUT_S = 1  # radius_request_timeout of every run
BURST_SIZES = ((100, 7), (1000, 7), (5000, 7))  # (stations, runs of each side)
TICK_SIZES = (10, 100, 1000, 5000)
GOAL_RC = {1000: 0.5, 5000: 0.5}  # pellwick / radclient, at most
GOAL_FLOOR = 1.2  # pellwick / floor, at most, where GOAL_RC x radclient is below the floor
FLOOR_WINDOW = 64  # requests the plain sender keeps outstanding
ALIGNED_SIZE, ALIGNED_RUNS, ALIGNED_AT = 5000, 7, (0.05, 0.90)  # seconds into a second
LOSS_SIZE, LOSS_RUNS, LOSS_PERCENT, LOSS_SLACK_S = 1000, 15, 10, 0.1
CLOCK_STEP_S = 0.001  # the daemon's clock counts whole milliseconds
STORM_SIZE, STORM_MEMORY_GOAL_KB = 100000, 1024
STORM_FIRST_GOAL_S, STORM_ADMIT_GOAL_S, STORM_WAIT_S = 1.0, 2.0, 10.0
STORM_RUNS, COST_RUNS = 7, 7
ACCT_SIZE, ACCT_GOAL_RC = 1000, 0.8
COST_SIZE, COST_GOAL = 5000, 0.7 * 27700  # instructions per station
# Before the timer queues: 13 instructions per idle station, 1.06 M for 1000 expiring at once.
TICK_GOAL_IDLE_PER_STATION, TICK_GOAL_EXPIRE_1000 = 13, 1060000
EVENTS_PER_DATAGRAM = 100
LOG = "/tmp/pellwick.log"

ACCESS_REQUEST, ACCESS_ACCEPT, ACCESS_REJECT, ACCOUNTING_REQUEST = 1, 2, 3, 4
ATTR_USER_NAME, ATTR_USER_PASSWORD = 1, 2


def verdict(ok):
    return "ok" if ok else "short"


def mac_of(i):
    return bytes([0x02, 0, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])


def user_of(i):
    return "-".join("%02X" % b for b in mac_of(i))


# -- the capture

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_TIMESTAMPNS = 35
SO_ATTACH_FILTER = 26
SO_RCVBUFFORCE = 33
# Classic BPF: keep a frame only as it leaves (loopback shows each twice).
BPF_PROGRAM = ((0x30, 0, 0, (-0x1000 + 4) & 0xFFFFFFFF),  # ldb pkttype (SKF_AD_OFF + SKF_AD_PKTTYPE)
               (0x15, 0, 1, PACKET_OUTGOING),             # jeq outgoing
               (0x06, 0, 0, 0xFFFF),                      # ret whole frame
               (0x06, 0, 0, 0))                           # ret drop


class Capture:
    """UDP datagrams on an interface of a namespace as the kernel saw them
    leave, read by a thread: packets() gives (seconds since the epoch, source
    port, destination port, payload) in arrival order."""

    def __init__(self, netns, ifname="lo"):
        self.sock = netns.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        code = b"".join(struct.pack("=HBBI", *insn) for insn in BPF_PROGRAM)
        self._filter = ctypes.create_string_buffer(code)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                             struct.pack("HxxxxxxQ", len(BPF_PROGRAM), ctypes.addressof(self._filter)))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((ifname, ETH_P_ALL))
        self.sock.settimeout(0.05)
        self._frames = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        space = socket.CMSG_SPACE(16)
        while True:
            try:
                data, anc, _, _ = self.sock.recvmsg(4096, space)
            except socket.timeout:
                if self._stop.is_set():
                    return
                continue
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    self._frames.append((sec + nsec * 1e-9, data))

    def stop(self):
        """Ends the capture once what the kernel holds is read; returns the
        frames the kernel dropped for want of room (0 for a sound capture)."""
        self._stop.set()
        self._thread.join()
        stats = self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
        self.sock.close()
        return struct.unpack("II", stats)[1]

    def packets(self):
        out = []
        for t, frame in list(self._frames):
            ethertype = struct.unpack_from("!H", frame, 12)[0]
            if ethertype == 0x0800:
                ip = 14 + (frame[14] & 0x0F) * 4
                if frame[23] != socket.IPPROTO_UDP:
                    continue
            elif ethertype == 0x86DD:
                ip = 14 + 40
                if frame[20] != socket.IPPROTO_UDP:
                    continue
            else:
                continue
            sport, dport = struct.unpack_from("!HH", frame, ip)
            out.append((t, sport, dport, frame[ip + 8:]))
        return out


def user_name(payload):
    at = 20
    while at + 2 <= len(payload):
        kind, length = payload[at], payload[at + 1]
        if length < 2:
            return None
        if kind == ATTR_USER_NAME:
            return payload[at + 2:at + length].decode("ascii", "replace")
        at += length
    return None


class Exchange:
    """The RADIUS requests to `port` and their answers in a capture:
    sends[user] = times of that station's requests, answers[user] = (time,
    code) of every answer paired with one of them."""

    def __init__(self, packets, port=AUTH_PORT):
        self.sends = {}
        self.answers = {}
        last_user = {}  # (client port, identifier) -> user of the newest request
        for t, sport, dport, payload in packets:
            if len(payload) < 20:
                continue
            if dport == port and payload[0] in (ACCESS_REQUEST, ACCOUNTING_REQUEST):
                user = user_name(payload)
                last_user[(sport, payload[1])] = user
                self.sends.setdefault(user, []).append(t)
            elif sport == port:
                user = last_user.get((dport, payload[1]))
                if user is not None:
                    self.answers.setdefault(user, []).append((t, payload[0]))

    def first_request(self):
        return min((ts[0] for ts in self.sends.values()), default=None)

    def elapsed(self):
        """Seconds from the first request to the last answer."""
        last = max((a[-1][0] for a in self.answers.values()), default=None)
        first = self.first_request()
        return None if first is None or last is None else last - first

    def answered(self):
        return len(self.answers)

    def retransmissions(self):
        return sum(len(ts) - 1 for ts in self.sends.values())

    def needless(self):
        """Retransmissions of a station the server had already answered."""
        count = 0
        for user, ts in self.sends.items():
            answered = [a[0] for a in self.answers.get(user, ())]
            count += sum(1 for t in ts[1:] if answered and answered[0] < t)
        return count

    def attempts_max(self):
        """Requests sent for the unluckiest station."""
        return max((len(ts) for ts in self.sends.values()), default=0)

    def gaps(self):
        """Every gap between two successive requests of one station."""
        return [b - a for ts in self.sends.values() for a, b in zip(ts, ts[1:])]


@contextlib.contextmanager
def captured(netns):
    """Yields a Capture on the namespace's loopback; stops it on the way out."""
    cap = Capture(netns)
    try:
        yield cap
    finally:
        if cap._thread.is_alive():
            cap.stop()


def timed(cap, n, extra=""):
    """Stops the capture and returns the figures of its run as a dict."""
    dropped = cap.stop()
    ex = Exchange(cap.packets())
    if dropped:
        raise RuntimeError("the capture lost %d frames" % dropped)
    if ex.answered() < n:
        raise RuntimeError("%s: %d of %d stations answered on the wire" % (extra, ex.answered(), n))
    return {"s": ex.elapsed(), "retx": ex.retransmissions(), "needless": ex.needless(), "exchange": ex}


# -- the three clients

def radclient_run(tb, req_file, n, extra=()):
    with captured(tb.netns) as cap:
        p = tb.netns.run(["radclient", "-q", "-p", "255"] + list(extra) +
                         ["-f", req_file, "127.0.0.1:%d" % AUTH_PORT, "auth", SECRET], check=False)
        if p.returncode != 0:
            raise RuntimeError("radclient failed: %s%s" % (p.stdout, p.stderr))
        return timed(cap, n, "radclient")


def hidden_password(password, authenticator):
    """User-Password as a client hides it, for the plain sender's requests."""
    data = password.encode()
    data += b"\0" * (-len(data) % 16)
    out, prev = b"", authenticator
    for k in range(0, len(data), 16):
        key = hashlib.md5(SECRET.encode() + prev).digest()
        prev = bytes(a ^ b for a, b in zip(data[k:k + 16], key))
        out += prev
    return out


def floor_requests(path, n):
    """The plain sender's file: each Access-Request (User-Name and
    User-Password, as radclient's) behind its 2-byte length."""
    with open(path, "wb") as f:
        for i in range(n):
            auth = os.urandom(16)
            name = user_of(i).encode()
            pw = hidden_password(PASSWORD, auth)
            attrs = bytes([ATTR_USER_NAME, 2 + len(name)]) + name + bytes([ATTR_USER_PASSWORD, 2 + len(pw)]) + pw
            packet = struct.pack("!BBH", ACCESS_REQUEST, 0, 20 + len(attrs)) + auth + attrs
            f.write(struct.pack("!H", len(packet)) + packet)


def build_floor(outdir):
    exe = os.path.join(outdir, "pellwick.floor")
    subprocess.run(["gcc", "-std=c11", "-O2", "-o", exe,
                    os.path.join(paths.SOURCE_DIR, "bench", "pellwick.floor.c")], check=True)
    return exe


def floor_run(tb, exe, req_file, n):
    with captured(tb.netns) as cap:
        p = tb.netns.run([exe, req_file, "127.0.0.1", AUTH_PORT, FLOOR_WINDOW], check=False)
        if p.returncode != 0:
            raise RuntimeError("the plain sender failed: %s%s" % (p.stdout, p.stderr))
        return timed(cap, n, "plain sender")


def private_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict((line.split()[0].rstrip(":"), line.split()[1]) for line in f if line.endswith("kB\n"))
    return int(fields["Private_Clean"]) + int(fields["Private_Dirty"])


def wait_started(prog, log_path, timeout=30):
    # Ready once the first wait has flushed the start-up lines.
    deadline = time.monotonic() + timeout
    while not (os.path.exists(log_path) and "ifindex for" in open(log_path).read()):
        if time.monotonic() > deadline or not prog.running():
            raise RuntimeError("pellwick did not come up:\n" + prog.report())
        time.sleep(0.01)


def registrations(ifindex, macs):
    messages = [rtnl.link_message(ifindex, [rtnl.iw_registered(m)]) for m in macs]
    return [b"".join(messages[k:k + EVENTS_PER_DATAGRAM]) for k in range(0, len(messages), EVENTS_PER_DATAGRAM)]


def start_in_second(at):
    now = time.time()
    wait = (at - now % 1.0) % 1.0
    time.sleep(wait)


def start_daemon(tb, wrapper=(), timeout=30):
    """pellwick started on a fresh log file and past its start-up: (program, log path)."""
    log_path = tb.view.host_path(LOG)
    if os.path.exists(log_path):
        os.unlink(log_path)
    prog = tb.program(*wrapper, paths.build_path("pellwick", "pellwick"), IFNAME, preload=False).start()
    try:
        wait_started(prog, log_path, timeout)
    except Exception:
        prog.stop()
        raise
    return prog, log_path


def wait_accepted(log_path, n, timeout):
    """Waits until the log holds n "Access-Accept processed" lines."""
    accepted = 0
    tail = b""
    deadline = time.monotonic() + timeout
    with open(log_path, "rb") as f:
        while accepted < n:
            chunk = f.read()
            if chunk:
                text = tail + chunk
                cut = text.rfind(b"\n") + 1
                # Whole lines only; a partial one waits for the next read.
                accepted += text[:cut].count(b"Access-Accept processed")
                tail = text[cut:]
                continue
            if time.monotonic() > deadline:
                raise RuntimeError("%d of %d stations accepted after %d s" % (accepted, n, timeout))
            time.sleep(0.0005)


def announce(nl, datagrams):
    for d in datagrams:
        nl.sendto(d, (0, rtnl.RTMGRP_LINK))


def pellwick_run(tb, nl, ifindex, n, start_at=None, wrapper=(), timeout=300):
    """One burst of n stations; the figures of timed() plus "own", pellwick's
    own count of unanswered requests, and "prog" stopped."""
    prog, log_path = start_daemon(tb, wrapper)
    try:
        datagrams = registrations(ifindex, [mac_of(i) for i in range(n)])
        if start_at is not None:
            start_in_second(start_at)
        with captured(tb.netns) as cap:
            announce(nl, datagrams)
            wait_accepted(log_path, n, timeout)
            row = timed(cap, n, "pellwick")
        row["own"] = open(log_path).read().count("no radius response received")
    finally:
        prog.stop(timeout=60)
    row["prog"] = prog
    return row


LOSS_RULES = """table inet benchloss {{
  chain input {{
    type filter hook input priority 0; policy accept;
    udp dport 1812 numgen random mod 100 < {p} drop
    udp sport 1812 numgen random mod 100 < {p} drop
  }}
}}
"""


class DroppingRadius(FreeRadius):
    """FreeRADIUS that answers the users it knows and drops every other
    request unanswered, as a server does that is told to ignore unknown MACs."""

    def write_config(self):
        super().write_config()
        path = os.path.join(self.dir, "users")
        with open(path) as f:
            text = f.read()
        text = text.replace("DEFAULT Auth-Type := Reject",
                            "DEFAULT Auth-Type := Reject, Response-Packet-Type := Do-Not-Respond")
        with open(path, "w") as f:
            f.write(text)


@contextlib.contextmanager
def bench_bed(workdir, users, log_level, accounting=None, server_kind=FreeRadius):
    """A testbed with FreeRADIUS knowing the users, wlan0 and pellwick's
    configuration in place, and a netlink socket to announce stations with:
    yields (tb, server, nl, ifindex). accounting: None (off), "shared" (the
    same server answers it) or "own" (a second server on ACCT_OWN_ADDRESS)."""
    with Testbed(workdir) as tb:
        server = server_kind(tb.workdir, tb.netns, "127.0.0.1", AUTH_PORT, SECRET, users,
                             accounting=accounting == "shared").start()
        acct_server = None
        if accounting == "own":
            acct_server = FreeRadius(tb.workdir, tb.netns, ACCT_OWN_ADDRESS, AUTH_PORT, SECRET, [],
                                     accounting=True).start()
        nl = tb.netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, rtnl.NETLINK_ROUTE)
        try:
            nl.bind((0, 0))
            tb.netns.add_ifb(IFNAME)
            tb.view.file("/etc/pellwick.conf",
                         "radius_primary_server 127.0.0.1\nradius_primary_secret %s\n"
                         "radius_primary_password %s\nradius_log_level %d\nradius_log_file %s\n"
                         "radius_request_timeout %d\n"
                         % (SECRET, PASSWORD, log_level, LOG, TIMEOUT_S) +
                         (acct_conf(ACCT_OWN_ADDRESS if acct_server else "127.0.0.1") if accounting else ""))
            yield tb, server, nl, tb.netns.ifindex(IFNAME)
        finally:
            nl.close()
            if acct_server is not None:
                acct_server.stop()
            server.stop()


def request_file(tb, n):
    path = os.path.join(tb.workdir, "requests")
    with open(path, "w") as f:
        f.write("\n".join('User-Name = "%s", User-Password = "%s"\n' % (user_of(i), PASSWORD) for i in range(n)))
    return path


def burst(n, runs, workdir, floor_exe, loss=0, aligned=(), radclient_extra=(), accounting=None, timed_floor=True):
    """Per run a dict of the figures of radclient ("rc"), the plain sender
    ("floor", with timed_floor) and pellwick ("pw"), one after the other;
    with aligned, pellwick alone once per start point instead (a list)."""
    users = [RadiusUser(user_of(i), PASSWORD) for i in range(n)]
    with bench_bed(workdir, users, 2, accounting) as (tb, server, nl, ifindex):
        req_file = request_file(tb, n)
        floor_file = os.path.join(tb.workdir, "floor-requests")
        floor_requests(floor_file, n)
        # Warms the server up before anything is timed.
        floor_run(tb, floor_exe, floor_file, n)
        if loss:
            rules = os.path.join(tb.workdir, "loss.nft")
            with open(rules, "w") as f:
                f.write(LOSS_RULES.format(p=loss))
            tb.netns.run(["nft", "-f", rules])
        rows = []
        for _ in range(runs):
            if aligned:
                rows.append([pellwick_run(tb, nl, ifindex, n, start_at=at) for at in aligned])
                continue
            row = {"rc": radclient_run(tb, req_file, n, radclient_extra)}
            if timed_floor:
                row["floor"] = floor_run(tb, floor_exe, floor_file, n)
            row["pw"] = pellwick_run(tb, nl, ifindex, n)
            rows.append(row)
    return rows


class LogTail:
    """Reads a growing log file from where it last stopped."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.tail = b""

    def wait_for(self, needle, timeout):
        """time.time() when the needle was seen, None if not within timeout."""
        deadline = time.monotonic() + timeout
        while True:
            chunk = self.f.read()
            if chunk:
                text = self.tail + chunk
                if needle in text:
                    self.tail = text[text.rfind(needle) + len(needle):]
                    return time.time()
                self.tail = text[-len(needle):]
                continue
            if time.monotonic() > deadline:
                return None
            time.sleep(0.0005)


def storm_mac(i):
    return bytes([0x06, 0, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])


def mac_text(mac):
    return ":".join("%02x" % b for b in mac).encode()


def first_send_of(cap, user, since, timeout):
    """Kernel time of the first request for `user` after `since`, None if none within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        for t, _, dport, payload in cap.packets():
            if dport == AUTH_PORT and t >= since and payload[:1] == bytes([ACCESS_REQUEST]) and \
                    user_name(payload) == user:
                return t
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)


def storm(workdir):
    """(idle kB, after-storm kB, s until the known station's first request,
    s until it is authorised); None for a time not reached in STORM_WAIT_S."""
    chunk = 1000  # MACs sent before waiting for the daemon to have read them
    known = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
    known_user = "02-11-22-33-44-55"
    with bench_bed(workdir, [RadiusUser(known_user, PASSWORD)], 3, server_kind=DroppingRadius) as \
            (tb, server, nl, ifindex):
        prog, log_path = start_daemon(tb)
        try:
            idle = private_kb(prog.pid)
            log = LogTail(log_path)
            # Paced by what the daemon has read, so that no event is lost to
            # a full netlink queue.
            for start in range(0, STORM_SIZE, chunk):
                macs = [storm_mac(i) for i in range(start, min(start + chunk, STORM_SIZE))]
                announce(nl, registrations(ifindex, macs))
                if log.wait_for(b"Authenticating STA " + mac_text(macs[-1]), 120) is None:
                    raise RuntimeError("the daemon did not read the storm's registrations")
            with captured(tb.netns) as cap:
                t0 = time.time()
                announce(nl, registrations(ifindex, [known]))
                admitted = log.wait_for(b"Access-Accept processed for " + mac_text(known), STORM_WAIT_S)
                first = first_send_of(cap, known_user, t0, 1.0)
            after = private_kb(prog.pid)
        finally:
            prog.stop()
    return idle, after, None if first is None else first - t0, None if admitted is None else admitted - t0


ACCT_OWN_ADDRESS = "127.0.0.2"


def acct_conf(address):
    return "radius_acct_server %s\nradius_acct_secret %s\nradius_acct_interim_interval 600\n" % (address, SECRET)


SECONDARY_SECRET = "bench-secondary-secret"
DEAD_CASES = (("5 s primary outage", 1000, 5.0, 2.0), ("silent primary", 300, None, 3.0))
DEAD_RUNS = 7


def dead_server_run(tb, nl, ifindex, n, outage, primary):
    """One burst against a primary that is stopped for `outage` seconds
    (None: nothing listens at all); returns (seconds to all accepted,
    stations whose last request went to the secondary)."""
    prog, log_path = start_daemon(tb)
    resume = None
    try:
        datagrams = registrations(ifindex, [mac_of(i) for i in range(n)])
        if primary is not None:
            os.kill(primary.proc.pid, signal.SIGSTOP)
            resume = threading.Timer(outage, os.kill, (primary.proc.pid, signal.SIGCONT))
        t0 = time.monotonic()
        if resume is not None:
            resume.start()
        for d in datagrams:
            nl.sendto(d, (0, rtnl.RTMGRP_LINK))
        accepted = 0
        while accepted < n:
            if time.monotonic() > t0 + 120:
                raise RuntimeError("%d of %d stations accepted after 120 s" % (accepted, n))
            time.sleep(0.002)
            accepted = open(log_path, "rb").read().count(b"Access-Accept processed")
        elapsed = time.monotonic() - t0
        last = {}
        for line in open(log_path, errors="replace"):
            m = re.search(r"sending access-request (\S+) to (\S+),", line)
            if m:
                last[m.group(1)] = m.group(2)
        to_secondary = sum(1 for server in last.values() if server == "127.0.0.2")
    finally:
        if resume is not None:
            resume.cancel()
            os.kill(primary.proc.pid, signal.SIGCONT)
        prog.stop()
    return elapsed, to_secondary


def dead_servers(workdir, runs):
    rows = []
    for name, n, outage, goal in DEAD_CASES:
        for dead_time in (0, 30):
            with Testbed(os.path.join(workdir, "dead-%d-%d" % (n, dead_time))) as tb:
                users = [RadiusUser(user_of(i), PASSWORD) for i in range(n)]
                secondary = FreeRadius(tb.workdir, tb.netns, "127.0.0.2", 1812, SECONDARY_SECRET, users).start()
                primary = None
                if outage is not None:
                    primary = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, SECRET, users).start()
                nl = tb.netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, rtnl.NETLINK_ROUTE)
                try:
                    nl.bind((0, 0))
                    tb.netns.add_ifb(IFNAME)
                    ifindex = tb.netns.ifindex(IFNAME)
                    tb.view.file("/etc/pellwick.conf",
                                 "radius_primary_server 127.0.0.1\nradius_primary_secret %s\n"
                                 "radius_primary_password %s\nradius_secondary_server 127.0.0.2\n"
                                 "radius_secondary_port 1812\nradius_secondary_secret %s\n"
                                 "radius_secondary_password %s\nradius_log_level 2\nradius_log_file %s\n"
                                 "radius_dead_time %d\n"
                                 % (SECRET, PASSWORD, SECONDARY_SECRET, PASSWORD, LOG, dead_time))
                    results = [dead_server_run(tb, nl, ifindex, n, outage, primary) for _ in range(runs)]
                finally:
                    nl.close()
                    secondary.stop()
                    if primary is not None:
                        primary.stop()
            rows.append((name, n, dead_time, [r[0] for r in results],
                         statistics.median(r[1] for r in results), goal if dead_time else None))
    return rows


def build_tick(outdir):
    src = os.path.join(paths.SOURCE_DIR, "pellwick")
    exe = os.path.join(outdir, "pellwick.tick")
    sources = [os.path.join(paths.SOURCE_DIR, "bench", "pellwick.tick.cpp")]
    sources += [os.path.join(src, f)
                for f in ("station.cpp", "vendor.cpp", "radius.cpp", "radius_udp.cpp", "radius_wire.cpp", "net.cpp",
                          "md5.cpp", "config.cpp", "log.cpp", "driver.cpp")]
    sources += [os.path.join(src, "tests", "fake_clock.cpp")]
    common = os.path.join(paths.SOURCE_DIR, "common", "include")
    subprocess.run(["g++", "-std=c++20", "-O2", "-g", "-I", src, "-I", os.path.join(src, "tests"), "-I", common,
                    "-o", exe] + sources, check=True)
    return exe


def tick_instructions(exe, n, mode, outdir):
    out = os.path.join(outdir, "callgrind.%s.%d" % (mode, n))
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=one_tick()", exe, str(n), mode],
                       capture_output=True, text=True, check=True)
    m = re.search(r"Collected : (\d+)", p.stderr)
    return int(m.group(1))



def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no total in %s" % path)


def cost(workdir):
    """(instructions per station of a COST_SIZE burst beyond an idle run,
    pellwick's retransmissions in that burst)."""
    users = [RadiusUser(user_of(i), PASSWORD) for i in range(COST_SIZE)]
    totals = {}
    with bench_bed(workdir, users, 2) as (tb, server, nl, ifindex):
        for n in (0, COST_SIZE):
            out = "/tmp/callgrind.%d" % n
            wrapper = ("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out)
            if n == 0:
                prog, _ = start_daemon(tb, wrapper, timeout=120)
                prog.stop(timeout=60)
                retx = 0
            else:
                row = pellwick_run(tb, nl, ifindex, n, wrapper=wrapper)
                retx = row["retx"]
            totals[n] = callgrind_total(tb.view.host_path(out))
    return (totals[COST_SIZE] - totals[0]) / COST_SIZE, retx


def spread(values):
    return "%.4f-%.4f" % (min(values), max(values))


def clean_rc(rows):
    """Runs in which radclient did not retransmit (all of them when none is
    clean): its best, the baseline least kind to pellwick."""
    clean = [r for r in rows if r["rc"]["retx"] == 0]
    return clean or rows


def marks(rows, side):
    """Retransmissions per run: "*" where some went to a station already
    answered, "+" where all of them followed a request the server dropped."""
    def mark(f):
        return "" if f["retx"] == 0 else "*" if f["needless"] else "+"
    return "/".join("%d%s" % (r[side]["retx"], mark(r[side])) for r in rows)


def print_burst_header():
    print("%6s %4s %21s %21s %21s %7s %5s %7s %5s %6s %13s %13s" % (
        "N", "runs", "radclient s (spread)", "floor s (spread)", "pellwick s (spread)", "/rc", "goal",
        "/floor", "goal", "", "rc retx", "pw retx"))


def print_burst_row(n, rows, goal_rc):
    """One line: medians and spreads, ratios to radclient and to the floor
    next to their goals, and "short" where the goal is missed."""
    clean = clean_rc(rows)
    rc = statistics.median(r["rc"]["s"] for r in clean)
    pw = statistics.median(r["pw"]["s"] for r in rows)
    fl = statistics.median(r["floor"]["s"] for r in rows)
    to_rc = statistics.median(r["pw"]["s"] / r["rc"]["s"] for r in clean)
    to_floor = statistics.median(r["pw"]["s"] / r["floor"]["s"] for r in rows)
    if goal_rc is None:
        goal_text, floor_goal, result = "-", "-", ""
    elif goal_rc * rc < fl:
        # Half of radclient is below what the server itself needs.
        goal_text, floor_goal, result = "(%.1f)" % goal_rc, "%.1f" % GOAL_FLOOR, verdict(to_floor <= GOAL_FLOOR)
    else:
        goal_text, floor_goal, result = "%.1f" % goal_rc, "-", verdict(to_rc <= goal_rc)
    print("%6d %4d %8.4f %12s %8.4f %12s %8.4f %12s %7.2f %5s %7.2f %5s %6s %13s %13s" % (
        n, len(rows), rc, spread([r["rc"]["s"] for r in clean]), fl, spread([r["floor"]["s"] for r in rows]),
        pw, spread([r["pw"]["s"] for r in rows]), to_rc, goal_text, to_floor, floor_goal, result,
        marks(rows, "rc"), marks(rows, "pw")))
    sys.stdout.flush()


def loss_floor_s(n, loss_percent, timeout_s):
    """Seconds the unluckiest of n stations needs in the median run when
    each way loses loss_percent: the attempts K at which all n are through
    with probability one half, less one, times the timeout."""
    fail = 1 - (1 - loss_percent / 100.0) ** 2
    k = 1
    while (1 - fail ** k) ** n < 0.5:
        k += 1
    return (k - 1) * timeout_s


def main(argv):
    runs_override = None
    if argv[:1] == ["--runs"]:
        runs_override = int(argv[1])
        argv = argv[2:]
    sections = argv or ["burst", "aligned", "loss", "storm", "acct", "dead", "cost", "tick"]

    def runs(default):
        return runs_override or default

    with tempfile.TemporaryDirectory() as work:
        floor_exe = build_floor(work)
        if "burst" in sections:
            print("pellwick burst: N stations registering at once, first request to last answer on the wire;")
            print("radclient -p 255 and a plain sender keeping %d outstanding (the server's floor) send the same"
                  % FLOOR_WINDOW)
            print("N requests to the same FreeRADIUS. Medians (min-max); ratios are medians of per-run ratios;")
            print("retx per run (* = some to a station already answered, + = after requests the server dropped);")
            print("radclient's runs with retx are left out of its median, spread and /rc: /rc compares with its best.")
            print("Goal: /rc at most 0.5, or /floor at most %.1f where 0.5 x radclient is below the floor"
                  % GOAL_FLOOR)
            print("(the goal not applied is in brackets); no pw retx.")
            print_burst_header()
            for n, default_runs in BURST_SIZES:
                rows = burst(n, runs(default_runs), os.path.join(work, "burst%d" % n), floor_exe)
                print_burst_row(n, rows, GOAL_RC.get(n))

        if "aligned" in sections:
            print()
            print("pellwick burst started into a second: %d stations, %d runs per start point, retransmissions"
                  % (ALIGNED_SIZE, runs(ALIGNED_RUNS)))
            print("(pw retx from the capture / pw own from the log; goal 0 for both start points)")
            print("%10s %13s %12s %12s %6s %6s" % ("start s", "pellwick s", "pw retx", "pw own", "goal", ""))
            rows = burst(ALIGNED_SIZE, runs(ALIGNED_RUNS), os.path.join(work, "aligned"), floor_exe,
                         aligned=ALIGNED_AT, timed_floor=False)
            for k, at in enumerate(ALIGNED_AT):
                cases = [r[k] for r in rows]
                print("%10.2f %13.4f %12s %12s %6d %6s" % (
                    at, statistics.median(r["s"] for r in cases), "/".join(str(r["retx"]) for r in cases),
                    "/".join(str(r["own"]) for r in cases), 0,
                    verdict(all(r["retx"] == 0 and r["own"] == 0 for r in cases))))
            sys.stdout.flush()

        if "loss" in sections:
            print()
            floor = loss_floor_s(LOSS_SIZE, LOSS_PERCENT, TIMEOUT_S)
            print("pellwick under %d %% loss each way (nftables, input hook), %d stations, timeout %d s: first"
                  % (LOSS_PERCENT, LOSS_SIZE, TIMEOUT_S))
            print("request to every station's last answer on the wire; floor from the loss rate %.1f s, goal at"
                  % floor)
            print("most %.1f s above it; gaps between one station's sends, none below %.3f s (the timeout less"
                  % (LOSS_SLACK_S, TIMEOUT_S - CLOCK_STEP_S))
            print("the clock step); radclient -r 8 -t 1 under the same loss for comparison. Medians (min-max).")
            rows = burst(LOSS_SIZE, runs(LOSS_RUNS), os.path.join(work, "loss"), floor_exe,
                         loss=LOSS_PERCENT, timed_floor=False,
                         radclient_extra=("-r", "8", "-t", "1"))
            gaps = [g for r in rows for g in r["pw"]["exchange"].gaps()]
            early = sum(1 for g in gaps if g < TIMEOUT_S - CLOCK_STEP_S)
            pw = statistics.median(r["pw"]["s"] for r in rows)
            print("%21s %21s %7s %7s %6s %8s %8s %8s %7s %6s" % (
                "radclient s (spread)", "pellwick s (spread)", "floor", "goal", "", "retx", "min gap",
                "med gap", "early", ""))
            print("%8.4f %12s %8.4f %12s %7.1f %7.1f %6s %8d %8.4f %8.4f %7d %6s" % (
                statistics.median(r["rc"]["s"] for r in rows), spread([r["rc"]["s"] for r in rows]), pw,
                spread([r["pw"]["s"] for r in rows]), floor, floor + LOSS_SLACK_S,
                verdict(pw <= floor + LOSS_SLACK_S), len(gaps), min(gaps, default=0),
                statistics.median(gaps) if gaps else 0, early, verdict(early == 0)))
            run_floors = [(r["pw"]["exchange"].attempts_max() - 1) * TIMEOUT_S for r in rows]
            above = [r["pw"]["s"] - f for r, f in zip(rows, run_floors)]
            print("each run's own floor s: %s; above it s: median %.4f (%s), goal at most %.1f %s" % (
                "/".join("%d" % f for f in run_floors), statistics.median(above), spread(above), LOSS_SLACK_S,
                verdict(statistics.median(above) <= LOSS_SLACK_S)))
            sys.stdout.flush()

        if "storm" in sections:
            print()
            results = [storm(os.path.join(work, "storm%d" % k)) for k in range(runs(STORM_RUNS))]
            print("pellwick storm: %d distinct MACs registered whose requests the server drops, then a known"
                  % STORM_SIZE)
            print("station: seconds until its first request is on the wire and until it is authorised (a time")
            print("not reached within %d s counts as %d s); private kB (smaps_rollup) idle and after; medians"
                  % (STORM_WAIT_S, STORM_WAIT_S))
            print("of %d runs (min-max)" % len(results))
            print("%20s %6s %6s %20s %6s %6s %9s %10s %14s %6s %6s" % (
                "first s", "goal", "", "admit s", "goal", "", "idle kB", "after kB", "growth kB", "goal", ""))

            def column(k):
                return [STORM_WAIT_S if r[k] is None else r[k] for r in results]
            first, admitted = column(2), column(3)
            growth = [r[1] - r[0] for r in results]
            print("%6.4f %13s %6.1f %6s %6.4f %13s %6.1f %6s %9d %10d %5d %8s %6d %6s" % (
                statistics.median(first), spread(first), STORM_FIRST_GOAL_S,
                verdict(statistics.median(first) <= STORM_FIRST_GOAL_S), statistics.median(admitted),
                spread(admitted), STORM_ADMIT_GOAL_S, verdict(statistics.median(admitted) <= STORM_ADMIT_GOAL_S),
                statistics.median(r[0] for r in results), statistics.median(r[1] for r in results),
                statistics.median(growth), "%d-%d" % (min(growth), max(growth)), STORM_MEMORY_GOAL_KB,
                verdict(max(growth) <= STORM_MEMORY_GOAL_KB)))
            sys.stdout.flush()

        if "acct" in sections:
            print()
            print("pellwick burst with accounting on: %d stations, a Start each on its own socket; times as in"
                  % ACCT_SIZE)
            print("the burst (Access-Requests, first to last answer). First row: accounting answered by the")
            print("authenticating server, which then does more work in pellwick's runs than in the others (no")
            print("goal); second row: accounting on a server of its own, goal /rc at most %.1f, or /floor at most"
                  % ACCT_GOAL_RC)
            print("%.1f where %.1f x radclient is below the floor" % (GOAL_FLOOR, ACCT_GOAL_RC))
            print_burst_header()
            for where, goal in (("shared", None), ("own", ACCT_GOAL_RC)):
                rows = burst(ACCT_SIZE, runs(dict(BURST_SIZES)[ACCT_SIZE]), os.path.join(work, "acct-" + where),
                             floor_exe, accounting=where)
                print_burst_row(ACCT_SIZE, rows, goal)

        if "dead" in sections:
            print()
            print("pellwick dead servers: seconds from the first event to all accepted, secondary configured")
            print("(median of %d runs; to 2nd = stations whose last request went to the secondary)"
                  % runs(DEAD_RUNS))
            print("%-20s %6s %10s %10s %15s %9s %8s %6s" % ("case", "N", "dead_time", "seconds", "(spread)",
                                                          "to 2nd", "goal s", ""))
            for name, n, dead_time, times, to_secondary, goal in dead_servers(work, runs(DEAD_RUNS)):
                seconds = statistics.median(times)
                print("%-20s %6d %10d %10.2f %15s %9d %8s %6s" % (
                    name, n, dead_time, seconds, spread(times), to_secondary, "-" if goal is None else "%.1f" % goal,
                    "" if goal is None else verdict(seconds <= goal)))
            sys.stdout.flush()

        if "cost" in sections:
            print()
            results = [cost(os.path.join(work, "cost%d" % k)) for k in range(runs(COST_RUNS))]
            per_station = [r[0] for r in results]
            print("pellwick cost: instructions (callgrind, whole daemon) of a %d-station burst without loss,"
                  % COST_SIZE)
            print("less a run without stations, per station; goal 0.7 x 27.7 k; median of %d runs (min-max)"
                  % len(results))
            print("%12s %15s %9s %6s %12s" % ("per station", "(spread)", "goal", "", "pw retx"))
            print("%12.0f %15s %9.0f %6s %12s" % (
                statistics.median(per_station), "%.0f-%.0f" % (min(per_station), max(per_station)), COST_GOAL,
                verdict(statistics.median(per_station) <= COST_GOAL), "/".join(str(r[1]) for r in results)))
            sys.stdout.flush()

        if "tick" in sections:
            exe = build_tick(work)
            print()
            print("pellwick tick: instructions of timeout ticks (callgrind, real driver layer on lo);")
            print("goal: idle no worse than %d per station, 1000 expiring no worse than %d (expire x4 column)" %
                  (TICK_GOAL_IDLE_PER_STATION, TICK_GOAL_EXPIRE_1000))
            print("%6s %10s %9s %12s %9s %13s %9s %6s" % ("N", "idle", "/station", "retransmit", "/station",
                                                         "expire x4", "/station", ""))
            for n in TICK_SIZES:
                idle = tick_instructions(exe, n, "idle", work)
                retx = tick_instructions(exe, n, "retransmit", work)
                expire = tick_instructions(exe, n, "expire", work)
                ok = idle / n <= TICK_GOAL_IDLE_PER_STATION and (n != 1000 or expire <= TICK_GOAL_EXPIRE_1000)
                print("%6d %10d %9.1f %12d %9.1f %13d %9.1f %6s" % (n, idle, idle / n, retx, retx / n,
                                                                   expire, expire / n, verdict(ok)))


if __name__ == "__main__":
    main(sys.argv[1:])
