"""quarlen benchmark: `quarlen -a -R` on a simulated access point of 3 radios,
16 VAPs each and 64 stations per VAP, in ioctl and in cfg80211 mode.

Figures, per mode:
  - wall time of one run as a ratio to starting and ending the same binary
    with -h in the same environment (the process floor, measured in the same
    run, since these machines are noisy);
  - driver requests per run, against the least the tool's design needs
    (one station-list request per VAP, two or three radio requests per radio
    and one more parameter for kinds 0 and 1, one VAP request and six
    parameter queries per VAP, one parameter query and one request per
    station).
"""
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbed", "python"))

from testbed import Testbed, paths  # noqa: E402
from testbed.ap_driver import AccessPoint, Radio, Station, Vap  # noqa: E402

QUARLEN = paths.build_path("quarlen", "quarlen")
RADIOS, VAPS, STAS = 3, 16, 64
FLOOR_RUNS, RUNS = 5, 3
KINDS = (0, 1, 2)


def build_ap(cfg80211):
    radios = []
    sid = 1
    for r in range(RADIOS):
        vaps = []
        for v in range(VAPS):
            vid = 100 + r * VAPS + v
            stas = []
            for _ in range(STAS):
                stas.append(Station("00:50:%02x:%02x:%02x:%02x" % (r, v, sid >> 8, sid & 0xFF), sid))
                sid += 1
            vaps.append(Vap("ath%d" % (vid - 100), "06:00:00:00:%02x:%02x" % (r, v), vid,
                            parent="wifi%d" % r, stations=stas))
        radios.append(Radio("wifi%d" % r, "00:03:7f:00:%02x:00" % r, r + 1, kind=KINDS[r % 3], vaps=vaps))
    return AccessPoint(radios, cfg80211=cfg80211)


def minimum_requests(cfg80211):
    radio = sum((3 if KINDS[r % 3] == 0 else 2) + (1 if KINDS[r % 3] in (0, 1) else 0) for r in range(RADIOS))
    vaps = RADIOS * VAPS
    stas = vaps * STAS
    listing = vaps * (2 if cfg80211 else 1)   # cfg80211: parameter 616, then the list
    return listing + radio + vaps * 7 + stas * 2


class Counter:
    """Counts the simulator's ioctl requests and keeps its log short (a long
    run would otherwise hold every station-list buffer in memory)."""

    def __init__(self, sim):
        self.sim = sim
        self.count = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._drain, daemon=True)
        self._t.start()

    def _take(self):
        with self.sim._lock:
            n = sum(1 for r in self.sim.log if r.kind == "ioctl")
            del self.sim.log[:]
        self.count += n

    def _drain(self):
        while not self._stop.wait(0.1):
            self._take()

    def total(self):
        self._take()
        return self.count

    def close(self):
        self._stop.set()
        self._t.join()


def child_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def timed(box_env, tb, args, runs):
    """Wall times and CPU times (the program with its launcher; the floor
    has the same launcher) of `runs` runs."""
    times, cpu = [], []
    for _ in range(runs):
        t0, c0 = time.monotonic(), child_cpu()
        p = tb.run(QUARLEN, *args, env=box_env, timeout=600)
        times.append(time.monotonic() - t0)
        cpu.append(child_cpu() - c0)
        if p.returncode != 0 or p.stderr:
            raise SystemExit("quarlen %s failed:\n%s" % (" ".join(args), p.report()))
    return times, cpu


def bench(cfg80211):
    ap = build_ap(cfg80211)
    with tempfile.TemporaryDirectory(prefix="quarlen-bench-") as work:
        tb = Testbed(work)
        try:
            env = ap.install(tb.sim, tb.view, tb.netns)
            counter = Counter(tb.sim)
            floor, floor_cpu = timed(env, tb, ["-h"], FLOOR_RUNS)
            before_io, before_vendor = counter.total(), len(ap.vendor_log)
            full, full_cpu = timed(env, tb, ["-a", "-R"], RUNS)
            io = counter.total() - before_io
            vendor = len(ap.vendor_log) - before_vendor
            counter.close()
        finally:
            ap.close()
            tb.close()
    floor_s, run_s = statistics.median(floor), statistics.median(full)
    return {
        "mode": "cfg80211" if cfg80211 else "ioctl",
        "floor_ms": floor_s * 1000,
        "run_ms": run_s * 1000,
        "ratio": run_s / floor_s,
        "cpu_ms": (statistics.median(full_cpu) - statistics.median(floor_cpu)) * 1000,
        "requests": (io + vendor) / RUNS,
        "minimum": minimum_requests(cfg80211),
    }


def main():
    if not os.path.exists(QUARLEN):
        raise SystemExit("no quarlen binary at %s" % QUARLEN)
    print("quarlen -a -R, %d radios x %d VAPs x %d stations (median of %d runs; floor: -h, %d runs)"
          % (RADIOS, VAPS, STAS, RUNS, FLOOR_RUNS))
    print("(tool CPU: CPU time of a run less that of the floor; the rest of the wall time is the")
    print(" simulated driver answering)")
    print("%-9s %10s %10s %8s %13s %14s %10s %8s" % ("mode", "floor ms", "run ms", "ratio", "tool CPU ms",
                                                    "requests/run", "minimum", "x min"))
    for cfg in (False, True):
        r = bench(cfg)
        print("%-9s %10.1f %10.1f %8.2f %13.1f %14.0f %10d %8.2f" % (
            r["mode"], r["floor_ms"], r["run_ms"], r["ratio"], r["cpu_ms"], r["requests"], r["minimum"],
            r["requests"] / r["minimum"]))


if __name__ == "__main__":
    main()
