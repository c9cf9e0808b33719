"""What the simulated platform costs a program, so that program benchmarks
measure the program.

The testbed's client makes N data-pointer requests of a station counter
block's size (1224 bytes), each answered by the simulator, the way the
statistics tool asks once per station. Baseline in the same run: the same
client making the same N requests of the real kernel (no simulator; the
kernel refuses them at once), many more of them, since one costs the
kernel about a microsecond and N of them would vanish in the spread of the
program's launch. Figures: time per request for both, their
ratio, the simulator's own CPU per request (its thread), and the time of a
whole run of the size of a 3-radio, 16-VAP, 64-station access point (about
3500 requests).
"""
import os
import tempfile
import threading
import time

from testbed.core import Testbed, paths

N = int(os.environ.get("BENCH_TESTBED_N", "3500"))
RUNS = 5
KERNEL_FACTOR = 100  # the baseline makes this many times N requests
CLIENT = paths.build_path("testbed", "tb_client")


def best_run(tb, n, preload):
    best = None
    for _ in range(RUNS):
        p = tb.program(CLIENT, "iwloop", "ath0", 0x89F5, 1224, n, preload=preload)
        t = time.monotonic()
        p.run(60)
        took = time.monotonic() - t
        best = took if best is None else min(best, took)
    return best


def main():
    with Testbed(tempfile.mkdtemp(prefix="tbbench")) as tb:
        block = bytes(1224)
        tb.sim.on_ioctl(0x89F5, lambda call: call.set_data(block))
        start_sim = best_run(tb, 0, True)
        start_kernel = best_run(tb, 0, False)
        sim_thread = [t for t in threading.enumerate() if t.name == "tb-sim"][0]
        before = time.clock_gettime(time.pthread_getcpuclockid(sim_thread.ident))
        whole = best_run(tb, N, True)
        cpu = (time.clock_gettime(time.pthread_getcpuclockid(sim_thread.ident)) - before) / RUNS
        kernel = best_run(tb, N * KERNEL_FACTOR, False)
        per_sim = (whole - start_sim) / N * 1e6
        per_kernel = (kernel - start_kernel) / (N * KERNEL_FACTOR) * 1e6
        print("%-44s %10s" % ("figure", "value"))
        print("%-44s %9.1fus" % ("per request, simulator", per_sim))
        print("%-44s %9.2fus" % ("per request, real kernel (baseline)", per_kernel))
        if per_kernel > 0:
            print("%-44s %9.1fx" % ("ratio simulator / kernel", per_sim / per_kernel))
        else:
            # The launch's spread still hides the baseline: no ratio to print.
            print("%-44s %10s" % ("ratio simulator / kernel", "n/a"))
        print("%-44s %9.1fus" % ("simulator thread CPU per request", cpu / N * 1e6))
        print("%-44s %9.3fs" % ("whole run of %d requests (launch included)" % N, whole))
        print("%-44s %9.3fs" % ("launch alone (namespace, view, preload)", start_sim))


if __name__ == "__main__":
    main()
