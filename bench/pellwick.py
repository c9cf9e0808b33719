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
2. Tick: instructions (callgrind) of timeout ticks with N stations in the
   table, against the real driver layer: idle (all accepted, nothing due),
   retransmit (every station due for a retransmission) and expire (every
   station accepted and expiring at once, four ticks).
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from testbed.core import paths, rtnl
from testbed.core.bed import Testbed
from testbed.peers.radius import FreeRadius, RadiusUser

SECRET = "bench-secret"
PASSWORD = "bench-password"
IFNAME = "wlan0"
BURST_SIZES = ((100, 7), (1000, 7), (5000, 3))  # (stations, runs of each side)
TICK_SIZES = (10, 100, 1000, 5000)
GOAL_RATIO = {1000: "1.2", 5000: "1.5"}  # pellwick / radclient, at most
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


def radclient_run(tb, server, req_file, n):
    before = udp_counters(server.proc.pid)
    t0 = time.monotonic()
    p = tb.netns.run(["radclient", "-q", "-p", "255", "-f", req_file, "127.0.0.1:1812", "auth", SECRET],
                     check=False)
    elapsed = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError("radclient failed: %s%s" % (p.stdout, p.stderr))
    return elapsed, retransmissions(before, udp_counters(server.proc.pid), n)


def pellwick_run(tb, server, nl, ifindex, n):
    log_path = tb.view.host_path(LOG)
    if os.path.exists(log_path):
        os.unlink(log_path)
    prog = tb.program(paths.build_path("pellwick", "pellwick"), IFNAME, preload=False).start()
    try:
        # Ready once the first wait has flushed the start-up lines.
        deadline = time.monotonic() + 30
        while not (os.path.exists(log_path) and "ifindex for" in open(log_path).read()):
            if time.monotonic() > deadline or not prog.running():
                raise RuntimeError("pellwick did not come up:\n" + prog.report())
            time.sleep(0.01)
        messages = [rtnl.link_message(ifindex, [rtnl.iw_registered(mac_of(i))]) for i in range(n)]
        datagrams = [b"".join(messages[k:k + EVENTS_PER_DATAGRAM]) for k in range(0, n, EVENTS_PER_DATAGRAM)]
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


def burst(n, runs, workdir):
    with Testbed(workdir) as tb:
        users = [RadiusUser(user_of(i), PASSWORD) for i in range(n)]
        server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, SECRET, users).start()
        nl = tb.netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, rtnl.NETLINK_ROUTE)
        try:
            nl.bind((0, 0))
            req_file = os.path.join(tb.workdir, "requests")
            with open(req_file, "w") as f:
                f.write("\n".join('User-Name = "%s", User-Password = "%s"\n' % (user_of(i), PASSWORD)
                                  for i in range(n)))
            tb.netns.add_ifb(IFNAME)
            ifindex = tb.netns.ifindex(IFNAME)
            tb.view.file("/etc/pellwick.conf",
                         "radius_primary_server 127.0.0.1\nradius_primary_secret %s\n"
                         "radius_primary_password %s\nradius_log_level 2\nradius_log_file %s\n"
                         % (SECRET, PASSWORD, LOG))
            rows = []
            for _ in range(runs):
                rc, rc_retx = radclient_run(tb, server, req_file, n)
                pw, pw_retx, pw_own = pellwick_run(tb, server, nl, ifindex, n)
                rows.append((rc, pw, rc_retx, pw_retx, pw_own))
        finally:
            nl.close()
            server.stop()
    return rows


def build_tick(outdir):
    src = os.path.join(paths.SOURCE_DIR, "pellwick")
    exe = os.path.join(outdir, "pellwick.tick")
    sources = [os.path.join(paths.SOURCE_DIR, "bench", "pellwick.tick.cpp")]
    sources += [os.path.join(src, f)
                for f in ("station.cpp", "radius.cpp", "md5.cpp", "config.cpp", "log.cpp", "driver.cpp")]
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
    print("goal: at most 1.2 x radclient at 1000 stations, 1.5 x with all authorized at 5000, no pw retx)")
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

        exe = build_tick(work)
        print()
        print("pellwick tick: instructions of timeout ticks (callgrind, real driver layer on lo)")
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
