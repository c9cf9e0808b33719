"""pellwick benchmarks.

1. Burst: N stations register at once (wireless events in datagrams of 100
   link messages) against a local FreeRADIUS; radclient sends the same N
   Access-Requests to the same server in the same namespace, and the two
   alternate, RUNS times each. pellwick's driver requests are answered by the
   kernel (wlan0 is an ifb device without the private requests, so each fails
   at once and the daemon goes on), which measures the daemon and not the
   driver simulator. pellwick's time runs from the first registration event to
   the last "Access-Accept processed" line of its log file (INFO level);
   radclient's is its whole run. The ratio printed is the median of the
   per-run ratios pellwick / radclient. Retransmissions on both sides come
   from the namespace's UDP counters (every datagram that reached a socket or
   was dropped for want of room, beyond one request and one reply per
   station, counted in request/reply pairs); pellwick's own count of
   retransmissions ("no radius response received" lines) is printed too.
2. Start in the second: the 5000-station burst started 0.05 s and 0.90 s
   into a wall-clock second; retransmissions as above (goal 0 for both, the
   server answers everything).
3. Loss: 1000 stations with 10 % of the datagrams dropped each way by an
   nftables rule on the input hook of the namespace (on the output hook a drop
   is an EPERM to the sender, not a loss), against radclient -r 8 -t 1 under
   the same rule; time until all are authorised, median of per-run ratios.
4. Memory: private memory (Private_Clean + Private_Dirty of smaps_rollup) of
   the idle daemon, and again after 100,000 distinct MACs registered at once
   (unknown to the server, so rejected, and more than the table holds); then a
   known station registers and its time until authorised is taken.
5. Accounting: the 1000-station burst of 1 again with accounting on
   (FreeRADIUS's accounting listener and detail writer; a Start per station
   on pellwick's own accounting socket); its ratio must hold the same goal.
6. Dead servers: N stations register at once with a secondary configured
   while the primary is out: stopped (SIGSTOP) for the first 5 s of a
   1000-station burst, or silent for the whole run (nothing listening) with
   300 stations. Time from the first event to the last "Access-Accept
   processed", with radius_dead_time off (as before) and at 30 s; "to 2nd" is
   the number of stations whose last request went to the secondary, from the
   "sending access-request" lines. Median of runs.
7. Tick: instructions (callgrind) of timeout ticks with N stations in the
   table, against the real driver layer: idle (all accepted, nothing due),
   retransmit (every station due for a retransmission) and expire (every
   station accepted and expiring at once, four ticks).
"""
import contextlib
import os
import re
import signal
import socket
import statistics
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
BURST_SIZES = ((100, 7), (1000, 7), (5000, 3))  # (stations, runs of each side)
TICK_SIZES = (10, 100, 1000, 5000)
GOAL_RATIO = {1000: "0.5", 5000: "0.5"}  # pellwick / radclient, at most
ALIGNED_SIZE, ALIGNED_RUNS, ALIGNED_AT = 5000, 2, (0.05, 0.90)  # seconds into a second
LOSS_SIZE, LOSS_RUNS, LOSS_PERCENT, LOSS_GOAL = 1000, 7, 10, 1.2  # the slowest of 1000 decides: noisy
STORM_SIZE, STORM_MEMORY_GOAL_KB, STORM_ADMIT_GOAL_S = 100000, 1024, 2.0
# Before the timer queues: 13 instructions per idle station, 1.06 M for 1000 expiring at once.
TICK_GOAL_IDLE_PER_STATION, TICK_GOAL_EXPIRE_1000 = 13, 1060000
EVENTS_PER_DATAGRAM = 100
LOG = "/tmp/pellwick.log"


def mac_of(i):
    return bytes([0x02, 0, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])


def user_of(i):
    return "-".join("%02X" % b for b in mac_of(i))


def udp_counters(pid):
    """(datagrams received, receive-buffer drops) of the namespace of `pid`."""
    with open("/proc/%d/net/snmp" % pid) as f:
        lines = [line.split() for line in f if line.startswith("Udp:")]
    fields = dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))
    return fields["InDatagrams"], fields["RcvbufErrors"]


def retransmissions(before, after, n):
    arrived = (after[0] - before[0]) + (after[1] - before[1])
    return max(0, arrived - 2 * n) // 2


def radclient_run(tb, server, req_file, n, extra=()):
    before = udp_counters(server.proc.pid)
    t0 = time.monotonic()
    p = tb.netns.run(["radclient", "-q", "-p", "255"] + list(extra) +
                     ["-f", req_file, "127.0.0.1:1812", "auth", SECRET], check=False)
    elapsed = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError("radclient failed: %s%s" % (p.stdout, p.stderr))
    return elapsed, retransmissions(before, udp_counters(server.proc.pid), n)


def private_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict((line.split()[0].rstrip(":"), line.split()[1]) for line in f if line.endswith("kB\n"))
    return int(fields["Private_Clean"]) + int(fields["Private_Dirty"])


def wait_started(prog, log_path):
    # Ready once the first wait has flushed the start-up lines.
    deadline = time.monotonic() + 30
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


def start_daemon(tb):
    """pellwick started on a fresh log file and past its start-up: (program, log path)."""
    log_path = tb.view.host_path(LOG)
    if os.path.exists(log_path):
        os.unlink(log_path)
    prog = tb.program(paths.build_path("pellwick", "pellwick"), IFNAME, preload=False).start()
    try:
        wait_started(prog, log_path)
    except Exception:
        prog.stop()
        raise
    return prog, log_path


def pellwick_run(tb, server, nl, ifindex, n, start_at=None):
    prog, log_path = start_daemon(tb)
    try:
        datagrams = registrations(ifindex, [mac_of(i) for i in range(n)])
        if start_at is not None:
            start_in_second(start_at)
        before = udp_counters(server.proc.pid)
        accepted = 0
        offset = 0
        tail = b""
        t0 = time.monotonic()
        for d in datagrams:
            nl.sendto(d, (0, rtnl.RTMGRP_LINK))
        deadline = t0 + 300
        with open(log_path, "rb") as f:
            while accepted < n:
                chunk = f.read()
                if chunk:
                    text = tail + chunk
                    accepted += text.count(b"Access-Accept processed")
                    # Keep a partial line for the next read.
                    cut = text.rfind(b"\n") + 1
                    tail = text[cut:]
                    accepted -= tail.count(b"Access-Accept processed")
                    offset += len(chunk)
                    continue
                if time.monotonic() > deadline:
                    raise RuntimeError("%d of %d stations accepted after 300 s" % (accepted, n))
                time.sleep(0.0005)
        elapsed = time.monotonic() - t0
        retx = retransmissions(before, udp_counters(server.proc.pid), n)
        own = open(log_path).read().count("no radius response received")
    finally:
        prog.stop()
    return elapsed, retx, own


LOSS_RULES = """table inet benchloss {{
  chain input {{
    type filter hook input priority 0; policy accept;
    udp dport 1812 numgen random mod 100 < {p} drop
    udp sport 1812 numgen random mod 100 < {p} drop
  }}
}}
"""


@contextlib.contextmanager
def bench_bed(workdir, users, log_level, accounting=False):
    """A testbed with FreeRADIUS knowing the users, wlan0 and pellwick's
    configuration in place, and a netlink socket to announce stations with:
    yields (tb, server, nl, ifindex)."""
    with Testbed(workdir) as tb:
        server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, SECRET, users,
                            accounting=accounting).start()
        nl = tb.netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, rtnl.NETLINK_ROUTE)
        try:
            nl.bind((0, 0))
            tb.netns.add_ifb(IFNAME)
            tb.view.file("/etc/pellwick.conf",
                         "radius_primary_server 127.0.0.1\nradius_primary_secret %s\n"
                         "radius_primary_password %s\nradius_log_level %d\nradius_log_file %s\n"
                         % (SECRET, PASSWORD, log_level, LOG) + (ACCT_CONF if accounting else ""))
            yield tb, server, nl, tb.netns.ifindex(IFNAME)
        finally:
            nl.close()
            server.stop()


def burst(n, runs, workdir, loss=0, aligned=(), radclient_extra=(), accounting=False):
    """Rows (radclient s, pellwick s, rc retx, pw retx, pw own); with aligned,
    pellwick alone once per start point instead."""
    users = [RadiusUser(user_of(i), PASSWORD) for i in range(n)]
    with bench_bed(workdir, users, 2, accounting) as (tb, server, nl, ifindex):
        req_file = os.path.join(tb.workdir, "requests")
        with open(req_file, "w") as f:
            f.write("\n".join('User-Name = "%s", User-Password = "%s"\n' % (user_of(i), PASSWORD)
                              for i in range(n)))
        if loss:
            rules = os.path.join(tb.workdir, "loss.nft")
            with open(rules, "w") as f:
                f.write(LOSS_RULES.format(p=loss))
            tb.netns.run(["nft", "-f", rules])
        rows = []
        for _ in range(runs):
            if aligned:
                rows.append([pellwick_run(tb, server, nl, ifindex, n, start_at=at) for at in aligned])
                continue
            rc, rc_retx = radclient_run(tb, server, req_file, n, radclient_extra)
            pw, pw_retx, pw_own = pellwick_run(tb, server, nl, ifindex, n)
            rows.append((rc, pw, rc_retx, pw_retx, pw_own))
    return rows


class LogTail:
    """Reads a growing log file from where it last stopped."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.tail = b""

    def wait_for(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while True:
            chunk = self.f.read()
            if chunk:
                text = self.tail + chunk
                if needle in text:
                    self.tail = text[text.rfind(needle) + len(needle):]
                    return time.monotonic()
                self.tail = text[-len(needle):]
                continue
            if time.monotonic() > deadline:
                raise RuntimeError("no %r in the log after %d s" % (needle, timeout))
            time.sleep(0.0005)


def storm_mac(i):
    return bytes([0x06, 0, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])


def mac_text(mac):
    return ":".join("%02x" % b for b in mac).encode()


def storm(workdir):
    """(idle kB, after-storm kB, s until a known station registered after the storm is authorised)."""
    chunk = 1000  # MACs sent before waiting for the daemon to have read them
    known = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
    with bench_bed(workdir, [RadiusUser("02-11-22-33-44-55", PASSWORD)], 3) as (tb, server, nl, ifindex):
        prog, log_path = start_daemon(tb)
        try:
            idle = private_kb(prog.pid)
            log = LogTail(log_path)
            # Paced by what the daemon has read, so that no event is lost to
            # a full netlink queue.
            for start in range(0, STORM_SIZE, chunk):
                macs = [storm_mac(i) for i in range(start, min(start + chunk, STORM_SIZE))]
                for d in registrations(ifindex, macs):
                    nl.sendto(d, (0, rtnl.RTMGRP_LINK))
                log.wait_for(b"Authenticating STA " + mac_text(macs[-1]), 120)
            # The newest record is never the one dropped: its answer ends the storm.
            log.wait_for(b"Access-Reject processed for " + mac_text(storm_mac(STORM_SIZE - 1)), 120)
            t0 = time.monotonic()
            nl.sendto(registrations(ifindex, [known])[0], (0, rtnl.RTMGRP_LINK))
            admitted = log.wait_for(b"Access-Accept processed for " + mac_text(known), 60) - t0
            after = private_kb(prog.pid)
        finally:
            prog.stop()
    return idle, after, admitted


ACCT_CONF = "radius_acct_server 127.0.0.1\nradius_acct_secret %s\nradius_acct_interim_interval 600\n" % SECRET
ACCT_SIZE = 1000
SECONDARY_SECRET = "bench-secondary-secret"
DEAD_CASES = (("5 s primary outage", 1000, 5.0, "2.0"), ("silent primary", 300, None, "3.0"))
DEAD_RUNS = 3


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


def dead_servers(workdir):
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
                    runs = [dead_server_run(tb, nl, ifindex, n, outage, primary) for _ in range(DEAD_RUNS)]
                finally:
                    nl.close()
                    secondary.stop()
                    if primary is not None:
                        primary.stop()
            rows.append((name, n, dead_time, statistics.median(r[0] for r in runs),
                         statistics.median(r[1] for r in runs), goal if dead_time else "-"))
    return rows


def build_tick(outdir):
    src = os.path.join(paths.SOURCE_DIR, "pellwick")
    exe = os.path.join(outdir, "pellwick.tick")
    sources = [os.path.join(paths.SOURCE_DIR, "bench", "pellwick.tick.cpp")]
    sources += [os.path.join(src, f)
                for f in ("station.cpp", "vendor.cpp", "radius.cpp", "md5.cpp", "config.cpp", "log.cpp",
                          "driver.cpp")]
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


def main():
    print("pellwick burst: N stations registering at once until the last Access-Accept is processed,")
    print("against radclient sending the same N requests to the same FreeRADIUS (median of runs;")
    print("retx = retransmissions from the namespace's UDP counters, own = pellwick's log;")
    print("ratio = median of per-run ratios, clean = median pellwick / median radclient without retx;")
    print("goal: at most 0.5 x radclient at 1000 and at 5000 stations, no pw retx)")
    print("%6s %5s %13s %13s %8s %8s %6s %9s %9s %9s" % ("N", "runs", "radclient s", "pellwick s", "ratio",
                                                         "clean", "goal", "rc retx", "pw retx", "pw own"))
    with tempfile.TemporaryDirectory() as work:
        for n, runs in BURST_SIZES:
            rows = burst(n, runs, os.path.join(work, "burst%d" % n))
            ratio = statistics.median(pw / rc for rc, pw, _, _, _ in rows)
            # radclient's runs that needed no retransmission, its fast mode.
            clean = [r[0] for r in rows if r[2] == 0] or [r[0] for r in rows]
            clean_ratio = statistics.median(r[1] for r in rows) / statistics.median(clean)
            print("%6d %5d %13.4f %13.4f %8.2f %8.2f %6s %9s %9s %9s" % (
                n, runs, statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows), ratio,
                clean_ratio, GOAL_RATIO.get(n, "-"),
                "/".join(str(r[2]) for r in rows), "/".join(str(r[3]) for r in rows),
                "/".join(str(r[4]) for r in rows)))
            sys.stdout.flush()

        print()
        print("pellwick burst started into a second: %d stations, %d runs per start point, retransmissions" %
              (ALIGNED_SIZE, ALIGNED_RUNS))
        print("(pw retx from the UDP counters / pw own from the log; goal 0 for both start points)")
        print("%10s %13s %12s %12s %6s" % ("start s", "pellwick s", "pw retx", "pw own", "goal"))
        rows = burst(ALIGNED_SIZE, ALIGNED_RUNS, os.path.join(work, "aligned"), aligned=ALIGNED_AT)
        for k, at in enumerate(ALIGNED_AT):
            runs = [r[k] for r in rows]
            print("%10.2f %13.4f %12s %12s %6d" % (at, statistics.median(r[0] for r in runs),
                                                   "/".join(str(r[1]) for r in runs),
                                                   "/".join(str(r[2]) for r in runs), 0))
        sys.stdout.flush()

        print()
        print("pellwick under %d %% loss each way (nftables, input hook): %d stations until all authorised," %
              (LOSS_PERCENT, LOSS_SIZE))
        print("against radclient -r 8 -t 1 under the same loss (median of %d per-run ratios; goal at most %.1f)" %
              (LOSS_RUNS, LOSS_GOAL))
        rows = burst(LOSS_SIZE, LOSS_RUNS, os.path.join(work, "loss"), loss=LOSS_PERCENT,
                     radclient_extra=("-r", "8", "-t", "1"))
        ratio = statistics.median(pw / rc for rc, pw, _, _, _ in rows)
        print("%13s %13s %8s %6s %9s" % ("radclient s", "pellwick s", "ratio", "goal", "pw own"))
        print("%13.4f %13.4f %8.2f %6.1f %9s" % (statistics.median(r[0] for r in rows),
                                                  statistics.median(r[1] for r in rows), ratio, LOSS_GOAL,
                                                  "/".join(str(r[4]) for r in rows)))
        sys.stdout.flush()

        print()
        idle, after, admitted = storm(os.path.join(work, "storm"))
        print("pellwick memory: private kB (smaps_rollup) idle and after %d distinct MACs registered;" % STORM_SIZE)
        print("then the time until a known station registered after them is authorised")
        print("%10s %12s %10s %10s %14s %6s" % ("idle kB", "after kB", "growth", "goal", "known admit s", "goal"))
        print("%10d %12d %10d %10d %14.3f %6.1f" % (idle, after, after - idle, STORM_MEMORY_GOAL_KB, admitted,
                                                    STORM_ADMIT_GOAL_S))
        sys.stdout.flush()

        print()
        print("pellwick burst with accounting on: %d stations, a Start each on its own socket (same goal)"
              % ACCT_SIZE)
        print("%6s %5s %13s %13s %8s %6s" % ("N", "runs", "radclient s", "pellwick s", "ratio", "goal"))
        runs = dict(BURST_SIZES)[ACCT_SIZE]
        rows = burst(ACCT_SIZE, runs, os.path.join(work, "acct"), accounting=True)
        print("%6d %5d %13.4f %13.4f %8.2f %6s" % (
            ACCT_SIZE, runs, statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
            statistics.median(pw / rc for rc, pw, _, _, _ in rows), GOAL_RATIO.get(ACCT_SIZE, "-")))
        sys.stdout.flush()

        print()
        print("pellwick dead servers: seconds from the first event to all accepted, secondary configured")
        print("(median of %d runs; to 2nd = stations whose last request went to the secondary)" % DEAD_RUNS)
        print("%-20s %6s %10s %10s %9s %8s" % ("case", "N", "dead_time", "seconds", "to 2nd", "goal s"))
        for name, n, dead_time, seconds, to_secondary, goal in dead_servers(work):
            print("%-20s %6d %10d %10.2f %9d %8s" % (name, n, dead_time, seconds, to_secondary, goal))
        sys.stdout.flush()

        exe = build_tick(work)
        print()
        print("pellwick tick: instructions of timeout ticks (callgrind, real driver layer on lo);")
        print("goal: idle no worse than %d per station, 1000 expiring no worse than %d (expire x4 column)" %
              (TICK_GOAL_IDLE_PER_STATION, TICK_GOAL_EXPIRE_1000))
        print("%6s %10s %9s %12s %9s %13s %9s" % ("N", "idle", "/station", "retransmit", "/station",
                                                 "expire x4", "/station"))
        for n in TICK_SIZES:
            idle = tick_instructions(exe, n, "idle", work)
            retx = tick_instructions(exe, n, "retransmit", work)
            expire = tick_instructions(exe, n, "expire", work)
            print("%6d %10d %9.1f %12d %9.1f %13d %9.1f" % (n, idle, idle / n, retx, retx / n,
                                                           expire, expire / n))


if __name__ == "__main__":
    main()
