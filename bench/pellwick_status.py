"""pellwick status benchmarks.

1. Cost: 5,120 stations in the table (a burst accepted by FreeRADIUS, the
   default table bound), then status requests from a client on the daemon's
   socket while nothing else happens. The daemon's own time is its CPU time
   from /proc/PID/schedstat (nanoseconds on a CPU) before and after each
   request, so neither the client nor the machine's load is counted:
   - "whole": a client that reads the whole answer (about 1 MB) at once;
   - "first pass": a client that sends its request and never reads, so the
     daemon builds the document and writes the first part the socket takes
     in one pass of its loop, and later passes only write more. This is the
     longest pass of the loop while a status is written.
   Goal: whole at most 20 ms (median), first pass at most 5 ms (largest).
2. Stalled clients: a 1000-station burst, first request to last answer on
   the wire (the capture of bench/pellwick.py), without status clients;
   with four that ask as the burst starts and never read ("held"); and with
   four connected at any time and every 2 ms the oldest closed unread and a
   new one asking ("churn"), so documents of the growing table are built
   all through the burst. Runs alternate; ratios are medians of per-run
   ratios to the run without. Goal: held at most 1.05 (churn is shown, a
   load far beyond an operator's).

Usage: pellwick_status.py [--runs N] [SECTION ...], SECTION one of cost, stalled.
"""
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellwick as pw  # noqa: E402  the burst's bed, capture and clients
from testbed.peers.radius import RadiusUser  # noqa: E402

COST_STATIONS, COST_REQUESTS = 5120, 21
COST_GOAL_MS, PASS_GOAL_MS = 20.0, 5.0
STALLED_STATIONS, STALLED_RUNS, STALLED_CLIENTS, STALLED_GOAL = 1000, 15, 4, 1.05
CHURN_S = 0.002  # between two stalled clients' requests
SOCKET_DIR = "/run/pellwick"


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def socket_path(tb):
    return os.path.join(tb.view.host_path(SOCKET_DIR), pw.IFNAME + ".sock")


def connect(tb):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(socket_path(tb))
    return s


def read_all(s):
    out = []
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            return b"".join(out)
        out.append(chunk)


def settle(prog):
    """Waits until the daemon spends no CPU over 50 ms: its timers are idle."""
    last = cpu_ns(prog.pid)
    while True:
        time.sleep(0.05)
        now = cpu_ns(prog.pid)
        if now - last < 200000:
            return
        last = now


def filled_daemon(tb, nl, ifindex, n):
    prog, log_path = pw.start_daemon(tb)
    pw.announce(nl, pw.registrations(ifindex, [pw.mac_of(i) for i in range(n)]))
    pw.wait_accepted(log_path, n, 120)
    return prog


def cost(workdir, requests):
    users = [RadiusUser(pw.user_of(i), pw.PASSWORD) for i in range(COST_STATIONS)]
    with pw.bench_bed(workdir, users, 2) as (tb, server, nl, ifindex):
        tb.view.dir(SOCKET_DIR)
        prog = filled_daemon(tb, nl, ifindex, COST_STATIONS)
        try:
            whole, first, size = [], [], 0
            for _ in range(requests):
                settle(prog)
                s = connect(tb)
                before = cpu_ns(prog.pid)
                s.sendall(b"status\n")
                doc = read_all(s)
                whole.append((cpu_ns(prog.pid) - before) / 1e6)
                s.close()
                size = len(doc)
                if doc.count(b'"mac"') != COST_STATIONS:
                    raise RuntimeError("the document lists %d stations" % doc.count(b'"mac"'))

                settle(prog)
                s = connect(tb)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                before = cpu_ns(prog.pid)
                s.sendall(b"status\n")
                # The pass is over once the daemon is off the CPU again.
                settle(prog)
                first.append((cpu_ns(prog.pid) - before) / 1e6)
                s.close()
        finally:
            prog.stop(timeout=60)
    print("pellwick status of %d stations (%d bytes), daemon CPU per request in ms, %d requests:"
          % (COST_STATIONS, size, requests))
    print("%12s %10s %14s %8s %6s" % ("", "median", "min-max", "goal", ""))
    print("%12s %10.2f %14s %8s %6s" % ("whole", statistics.median(whole), pw.spread(whole),
                                         "%.0f" % COST_GOAL_MS, pw.verdict(statistics.median(whole) <= COST_GOAL_MS)))
    print("%12s %10.2f %14s %8s %6s" % ("first pass", statistics.median(first), pw.spread(first),
                                         "max %.0f" % PASS_GOAL_MS, pw.verdict(max(first) <= PASS_GOAL_MS)))


class Stalled:
    """Clients that ask as the burst starts and never read; with churn_s,
    every churn_s the oldest is closed unread and a new one asks, so that
    the daemon builds documents of the growing table while it works."""

    def __init__(self, tb, count, churn_s):
        self.tb, self.count, self.churn_s = tb, count, churn_s
        self.go, self.stop_flag = threading.Event(), threading.Event()
        self.socks, self.asked = [], 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ask(self):
        s = connect(self.tb)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.sendall(b"status\n")
        except OSError:
            # Refused before its request while the daemon had not yet seen
            # the closed one go ("too many clients").
            s.close()
            return
        self.socks.append(s)
        self.asked += 1

    def run(self):
        self.go.wait()
        while not self.stop_flag.is_set():
            if len(self.socks) >= self.count:
                if self.churn_s is None:
                    self.stop_flag.wait()
                    return
                self.socks.pop(0).close()
            self.ask()
            if self.churn_s is not None:
                self.stop_flag.wait(self.churn_s)

    def close(self):
        self.go.set()
        self.stop_flag.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def burst_run(tb, nl, ifindex, n, stalled, churn_s=None):
    prog, log_path = pw.start_daemon(tb)
    clients = None
    try:
        datagrams = pw.registrations(ifindex, [pw.mac_of(i) for i in range(n)])
        if stalled:
            clients = Stalled(tb, STALLED_CLIENTS, churn_s)
        with pw.captured(tb.netns) as cap:
            if clients:
                clients.go.set()
            pw.announce(nl, datagrams)
            pw.wait_accepted(log_path, n, 120)
            row = pw.timed(cap, n, "pellwick")
        row["asked"] = clients.asked if clients else 0
    finally:
        if clients:
            clients.close()
        prog.stop(timeout=60)
    return row


def stalled(workdir, runs):
    users = [RadiusUser(pw.user_of(i), pw.PASSWORD) for i in range(STALLED_STATIONS)]
    rows = []
    with pw.bench_bed(workdir, users, 2) as (tb, server, nl, ifindex):
        tb.view.dir(SOCKET_DIR)
        for _ in range(runs):
            rows.append((burst_run(tb, nl, ifindex, STALLED_STATIONS, False),
                         burst_run(tb, nl, ifindex, STALLED_STATIONS, True),
                         burst_run(tb, nl, ifindex, STALLED_STATIONS, True, CHURN_S)))
    print("pellwick burst of %d stations on the wire, %d runs: without status clients, with %d that ask"
          % (STALLED_STATIONS, runs, STALLED_CLIENTS))
    print("as it starts and never read (held), and with a new one asking every %.0f ms (churn, %d held)."
          % (CHURN_S * 1000, STALLED_CLIENTS))
    print("Ratios: medians of per-run ratios to the run without; the goal is the held case's.")
    print("%10s %10s %16s %10s %10s %10s %6s" % ("", "median s", "min-max", "/without", "asked", "goal", ""))
    plain = [r[0]["s"] for r in rows]
    print("%10s %10.4f %16s" % ("without", statistics.median(plain), pw.spread(plain)))
    for k, name in ((1, "held"), (2, "churn")):
        times = [r[k]["s"] for r in rows]
        ratio = statistics.median(r[k]["s"] / r[0]["s"] for r in rows)
        goal = "%.2f" % STALLED_GOAL if k == 1 else "-"
        ok = pw.verdict(ratio <= STALLED_GOAL) if k == 1 else ""
        print("%10s %10.4f %16s %10.3f %10s %10s %6s" % (name, statistics.median(times), pw.spread(times), ratio,
                                                        "/".join(str(r[k]["asked"]) for r in rows), goal, ok))
    print("retx without/held/churn per run: %s"
          % " ".join("%d/%d/%d" % tuple(r[k]["retx"] for k in range(3)) for r in rows))


def main(argv):
    runs_override = None
    if argv[:1] == ["--runs"]:
        runs_override = int(argv[1])
        argv = argv[2:]
    sections = argv or ["cost", "stalled"]
    with tempfile.TemporaryDirectory() as work:
        if "cost" in sections:
            cost(os.path.join(work, "cost"), runs_override or COST_REQUESTS)
        if "stalled" in sections:
            if "cost" in sections:
                print()
            stalled(os.path.join(work, "stalled"), runs_override or STALLED_RUNS)


if __name__ == "__main__":
    main(sys.argv[1:])
