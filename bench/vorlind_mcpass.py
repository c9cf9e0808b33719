"""Cost of one vorlind multicast processing pass, for 16, 64 and 256 MDB
entries, with an unchanged and a changed MDB.

The driver (vorlind_mcpass, built with the tests) runs in a namespace with
four real bridge ports, under the testbed's preload library, so the flood
table really goes out to the testbed's snooper. Two figures per case:

- instructions per pass from callgrind, counted inside mcManagerMCProcess
  only, as the difference between a long and a short run divided by the
  extra passes (start-up and the first pass cancel out);
- wall time per pass, and its ratio to the 16-entry case of the same kind
  measured in the same run (the machine is shared, absolute times drift).
"""
import os
import re
import shutil
import sys
import tempfile

from testbed import Testbed, paths
from testbed import snooper as sn

DRIVER = paths.build_path("vorlind", "vorlind_mcpass")
PORTS = ("p0", "p1", "p2", "p3")
SIZES = (16, 64, 256)
TIMED_PASSES = 2000
CG_SHORT, CG_LONG = 10, 60


def run(tb, argv, timeout=300.0):
    prog = tb.program(*argv, name=os.path.basename(argv[0]))
    status = prog.run(timeout)
    if status != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(argv), prog.report()))
    return prog


def ns_per_pass(tb, entries, changed):
    out = run(tb, [DRIVER, entries, changed, TIMED_PASSES, *PORTS]).stdout
    return float(re.search(r"ns_per_pass=([0-9.]+)", out).group(1))


def callgrind_ir(tb, entries, changed, passes, workdir):
    out_file = os.path.join(workdir, "view", "tmp", "cg.%d.%d.%d" % (entries, changed, passes))
    in_view = "/tmp/" + os.path.basename(out_file)
    run(tb, ["/usr/bin/valgrind", "--tool=callgrind", "--toggle-collect=mcManagerMCProcess",
             "--callgrind-out-file=" + in_view, DRIVER, entries, changed, passes, *PORTS])
    with open(tb.view.host_path(in_view)) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out_file)


def main():
    if not os.path.exists(DRIVER):
        print("vorlind_mcpass not built (tests disabled?)", file=sys.stderr)
        return 1
    have_valgrind = shutil.which("valgrind") is not None
    workdir = tempfile.mkdtemp(prefix="vorlind_mcpass.")
    rows = []
    try:
        with Testbed(workdir) as tb:
            sn.Snooper(tb.sim)
            tb.netns.add_bridge("br-bench")
            for p in PORTS:
                tb.netns.add_ifb(p, master="br-bench")
            for changed in (0, 1):
                for entries in SIZES:
                    ir = None
                    if have_valgrind:
                        short = callgrind_ir(tb, entries, changed, CG_SHORT, workdir)
                        long_ = callgrind_ir(tb, entries, changed, CG_LONG, workdir)
                        ir = (long_ - short) / (CG_LONG - CG_SHORT)
                    rows.append((entries, changed, ir, ns_per_pass(tb, entries, changed)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("vorlind processing pass (per pass; ratio = time / time of 16 entries, same kind)")
    print("%-8s %-9s %14s %12s %7s" % ("entries", "mdb", "instructions", "time_us", "ratio"))
    base = {c: t for e, c, _, t in rows if e == SIZES[0]}
    for entries, changed, ir, t in rows:
        print("%-8d %-9s %14s %12.1f %7.2f" % (entries, "changed" if changed else "unchanged",
                                                "%.0f" % ir if ir is not None else "-", t / 1000.0,
                                                t / base[changed]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
