"""quarlen benchmark: `quarlen -a -R` on simulated access points of
1 radio x 4 VAPs x 8 stations, 3 x 16 x 16 and 3 x 16 x 64, in ioctl and in
cfg80211 mode.

Figures, per size and mode:
  - driver requests per run (ioctls seen by the simulator plus vendor
    commands seen by the driver's vendor server), against the least the
    tool's design needs (a station-list request per VAP, and a second one
    once the list passes the 50 records that the first request holds; in
    cfg80211 mode parameter 616 before it; two or three radio requests per
    radio and one more parameter for kinds 0 and 1; one VAP request and six
    parameter queries per VAP; one parameter query and one request per
    station);
  - instructions per station printed: callgrind's count of the whole
    process (program, C library, loader, the stand-in znq libraries and the
    testbed's preload library) divided by the number of stations;
  - wall time of one run as a ratio to starting and ending the same binary
    with -h in the same environment (the process floor, measured in the same
    run, since these machines are noisy).

TB_BUILD_DIR chooses the build measured, so an older build can be measured
with the same script for a before/after figure. BENCH_QUARLEN_SIZES picks
sizes, e.g. "1x4x8,3x16x64".
"""
import os
import re
import statistics
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbed", "python"))

from testbed.core import Testbed, paths  # noqa: E402
from testbed.peers.ap_driver import AccessPoint, Radio, Station, Vap  # noqa: E402

import time  # noqa: E402

QUARLEN = paths.build_path("quarlen", "quarlen")
VALGRIND = "/usr/bin/valgrind"
SIZES = [tuple(int(x) for x in s.split("x"))
         for s in os.environ.get("BENCH_QUARLEN_SIZES", "1x4x8,3x16x16,3x16x64").split(",")]
FLOOR_RUNS, RUNS = 5, 3
KINDS = (0, 1, 2)
STA_LIST_FIRST = 50   # records the first station-list request holds
# Instructions per station before the station-list growth, the vendor
# stand-in and the printing were reworked (this script on that build); the
# goal is at most half of each.
BEFORE_INSTR = {
    ((1, 4, 8), False): 284331, ((1, 4, 8), True): 749781,
    ((3, 16, 16), False): 208169, ((3, 16, 16), True): 580047,
    ((3, 16, 64), False): 214806, ((3, 16, 64), True): 515341,
}


def build_ap(size, cfg80211):
    radios_n, vaps_n, stas_n = size
    radios = []
    sid = 1
    for r in range(radios_n):
        vaps = []
        for v in range(vaps_n):
            vid = 100 + r * vaps_n + v
            stas = []
            for _ in range(stas_n):
                stas.append(Station("00:50:%02x:%02x:%02x:%02x" % (r, v, sid >> 8, sid & 0xFF), sid))
                sid += 1
            vaps.append(Vap("ath%d" % (vid - 100), "06:00:00:00:%02x:%02x" % (r, v), vid,
                            parent="wifi%d" % r, stations=stas))
        radios.append(Radio("wifi%d" % r, "00:03:7f:00:%02x:00" % r, r + 1, kind=KINDS[r % 3], vaps=vaps))
    return AccessPoint(radios, cfg80211=cfg80211)


def minimum_requests(size, cfg80211):
    radios_n, vaps_n, stas_n = size
    radio = sum((3 if KINDS[r % 3] == 0 else 2) + (1 if KINDS[r % 3] in (0, 1) else 0)
                for r in range(radios_n))
    vaps = radios_n * vaps_n
    stas = vaps * stas_n
    if cfg80211:
        listing = vaps * 2                  # parameter 616, then the list in chunks
    else:
        listing = vaps * (2 if stas_n >= STA_LIST_FIRST else 1)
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


def timed(env, tb, args, runs):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        p = tb.run(QUARLEN, *args, env=env, timeout=600)
        times.append(time.monotonic() - t0)
        if p.returncode != 0 or p.stderr:
            raise SystemExit("quarlen %s failed:\n%s" % (" ".join(args), p.report()))
    return times, p


def callgrind(env, tb, args):
    """Instructions of one whole run under callgrind."""
    p = tb.run(VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null", QUARLEN, *args,
               env=env, timeout=1800)
    m = re.search(r"Collected : (\d+)", p.stderr)
    if p.returncode != 0 or m is None:
        raise SystemExit("callgrind run failed:\n%s" % p.report())
    return int(m.group(1)), p


def bench(size, cfg80211):
    ap = build_ap(size, cfg80211)
    stations = size[0] * size[1] * size[2]
    with tempfile.TemporaryDirectory(prefix="quarlen-bench-") as work:
        tb = Testbed(work)
        try:
            env = ap.install(tb.sim, tb.view, tb.netns)
            counter = Counter(tb.sim)
            floor, _ = timed(env, tb, ["-h"], FLOOR_RUNS)
            before_io, before_vendor = counter.total(), len(ap.vendor_log)
            full, run = timed(env, tb, ["-a", "-R"], RUNS)
            io = counter.total() - before_io
            vendor = len(ap.vendor_log) - before_vendor
            instr, cg = callgrind(env, tb, ["-a", "-R"])
            counter.close()
            printed = run.stdout.count("\nNode Level Stats: ")
            if printed != stations:
                raise SystemExit("%d of %d stations printed" % (printed, stations))
        finally:
            ap.close()
            tb.close()
    floor_s, run_s = statistics.median(floor), statistics.median(full)
    return {
        "size": "%dx%dx%d" % size,
        "mode": "cfg80211" if cfg80211 else "ioctl",
        "floor_ms": floor_s * 1000,
        "run_ms": run_s * 1000,
        "ratio": run_s / floor_s,
        "requests": (io + vendor) / RUNS,
        "minimum": minimum_requests(size, cfg80211),
        "instr_per_sta": instr / stations,
    }


def main():
    if not os.path.exists(QUARLEN):
        raise SystemExit("no quarlen binary at %s" % QUARLEN)
    print("quarlen -a -R on radios x VAPs x stations (wall: median of %d runs; floor: -h, median of %d;"
          % (RUNS, FLOOR_RUNS))
    print(" instructions: callgrind, whole process, one run)")
    print(" goal: instructions per station at most half of the figure before the rework")
    print("%-8s %-9s %13s %9s %6s %14s %9s %10s %9s %9s" % (
        "size", "mode", "requests/run", "minimum", "x min", "instr/station", "goal", "floor ms", "run ms",
        "x floor"))
    for size in SIZES:
        for cfg in (False, True):
            r = bench(size, cfg)
            before = BEFORE_INSTR.get((size, cfg))
            goal = "%9.0f" % (before / 2) if before else "%9s" % "-"
            short = before and r["instr_per_sta"] > before / 2
            print("%-8s %-9s %13.0f %9d %6.2f %14.0f %s %10.1f %9.1f %9.2f%s" % (
                r["size"], r["mode"], r["requests"], r["minimum"], r["requests"] / r["minimum"],
                r["instr_per_sta"], goal, r["floor_ms"], r["run_ms"], r["ratio"], "  short" if short else ""),
                flush=True)


if __name__ == "__main__":
    main()
