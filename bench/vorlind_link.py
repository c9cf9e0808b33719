"""Cost of one link notification for a port that is no kernel bridge.

vorlind runs on the testbed in a namespace with one ifb port; the port's
alias is changed N times (one RTM_NEWLINK each) and the daemon's CPU time is
read from /proc before and after: its own time from schedstat (nanoseconds)
and the time of the children it waited for (the Open vSwitch tool) from
stat's cutime + cstime. Three set-ups:

  absent   ovs-vsctl is not on the daemon's search path
  present  the real ovs-vsctl, talking to a private ovsdb-server
  refused  the real ovs-vsctl with no server to talk to (fails fast)

Figures are per notification and as a ratio against "absent" measured in
the same run. Notifications are sent in small batches, each waited for, so
none is lost to a socket overrun.
"""
import os
import sys
import tempfile

from testbed.core import Testbed, paths
from testbed.peers.ovsdb import OvsDb
from testbed.peers.snooper import Snooper
from testbed.core.waits import wait_until

N = int(os.environ.get("BENCH_LINK_N", "400"))
BATCH = 20
PORT = "port0"
LINE = "netdBridgeLinkNLCB:%s is not a bridge, discard it" % PORT
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    """(own ns, waited-children ns) of a process."""
    with open("/proc/%d/schedstat" % pid) as f:
        own = int(f.read().split()[0])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state); cutime and cstime are fields 16 and 17.
    children = (int(fields[13]) + int(fields[14])) * 1_000_000_000 // TICK
    return own, children


def measure(mode, workdir):
    with Testbed(os.path.join(workdir, mode)) as tb:
        Snooper(tb.sim)
        tb.netns.add_ifb(PORT)
        env = {"VORLIND_DBG_LEVELS": "netd=2", "PATH": "/usr/bin:/bin"}
        srv = None
        if mode == "absent":
            env["PATH"] = "/nonexistent"
        elif mode == "present":
            srv = OvsDb(os.path.join(workdir, "ovs"))
            tb.view.bind(srv.dir, "/run/ovs-bench")
            env["OVS_RUNDIR"] = "/run/ovs-bench"
        else:
            env["OVS_RUNDIR"] = "/run/no-ovs-here"
        try:
            prog = tb.start(paths.build_path("vorlind", "vorlind"), "-d", env=env)
            prog.wait_output("netlink message[3] ignored", stream="stderr", timeout=10)
            seen = prog.stderr.count(LINE)
            before = cpu(prog.pid)
            sent = 0
            while sent < N:
                n = min(BATCH, N - sent)
                batch = "".join("link set dev %s alias a%d\n" % (PORT, sent + i) for i in range(n))
                tb.netns.run(["ip", "-batch", "-"], input=batch)
                sent += n
                wait_until(lambda: prog.stderr.count(LINE) >= seen + sent, 30,
                           lambda: "%s: every notification (some were lost):\n%s" % (mode, prog.report()),
                           interval=0.01)
            after = cpu(prog.pid)
            handled = prog.stderr.count(LINE) - seen
            return handled, (after[0] - before[0]) / handled, (after[1] - before[1]) / handled
        finally:
            if srv is not None:
                srv.close()


def main():
    with tempfile.TemporaryDirectory(prefix="bench-link-") as wd:
        rows = [(m,) + measure(m, wd) for m in ("absent", "present", "refused")]
    base = rows[0][2] + rows[0][3]
    print("vorlind: CPU per link notification for a port that is no bridge (N=%d)" % N)
    print("%-8s %6s %12s %14s %12s %8s" % ("tool", "count", "daemon us", "tool (child) us",
                                           "total us", "ratio"))
    for mode, n, own, child in rows:
        total = own + child
        print("%-8s %6d %12.1f %14.1f %12.1f %8.1f" % (mode, n, own / 1000, child / 1000,
                                                      total / 1000, total / base))
    return 0


if __name__ == "__main__":
    sys.exit(main())
