"""pellwick benchmarks.

1. Burst: N stations register at once (one burst of wireless events) against
   a local FreeRADIUS; the time until the driver has authorized every one of
   them, against radclient sending the same N Access-Requests to the same
   server in the same run, as a ratio (pellwick / radclient).
2. Tick: instructions (callgrind) of one timeout tick with N stations in the
   table, idle (all accepted, nothing due) and retransmitting (every station
   due for a retransmission to the primary).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from testbed import paths, rtnl
from testbed.bed import Testbed
from testbed.pellwick_driver import PellwickDriver
from testbed.radius import FreeRadius, RadiusUser
from testbed.waits import wait_until

SECRET = "bench-secret"
PASSWORD = "bench-password"
IFNAME = "wlan0"
SIZES = (100, 1000)
# Link messages per datagram: the daemon reads datagrams of up to 8192 bytes.
EVENTS_PER_DATAGRAM = 100


def waits_in_select(pid):
    """The process sleeps in select(), where only pellwick's main loop waits."""
    with open("/proc/%d/wchan" % pid) as f:
        return f.read().startswith(("poll_schedule_timeout", "do_select"))


def mac_of(i):
    return bytes([0x02, 0, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])


def user_of(i):
    return "-".join("%02X" % b for b in mac_of(i))


def text_of(i):
    return ":".join("%02x" % b for b in mac_of(i))


def burst(n, workdir):
    with Testbed(workdir) as tb:
        users = [RadiusUser(user_of(i), PASSWORD) for i in range(n)]
        server = FreeRadius(tb.workdir, tb.netns, "127.0.0.1", 1812, SECRET, users).start()
        try:
            # radclient first: the same N requests, 255 in flight at most (its
            # identifiers are 8-bit too).
            req_file = os.path.join(tb.workdir, "requests")
            with open(req_file, "w") as f:
                f.write("\n".join('User-Name = "%s", User-Password = "%s"\n' % (user_of(i), PASSWORD)
                                  for i in range(n)))
            t0 = time.monotonic()
            p = tb.netns.run(["radclient", "-q", "-p", "255", "-f", req_file, "127.0.0.1:1812", "auth",
                              SECRET], check=False)
            radclient_s = time.monotonic() - t0
            if p.returncode != 0:
                raise RuntimeError("radclient failed: %s%s" % (p.stdout, p.stderr))

            tb.netns.add_ifb(IFNAME)
            driver = PellwickDriver(tb.sim, IFNAME)
            tb.view.file("/etc/pellwick.conf",
                         "radius_primary_server 127.0.0.1\nradius_primary_secret %s\n"
                         "radius_primary_password %s\n" % (SECRET, PASSWORD))
            prog = tb.start(paths.build_path("pellwick", "pellwick"), IFNAME)
            driver.wait_for(("stainfo",), timeout=30)
            wait_until(lambda: waits_in_select(prog.pid), 10, "pellwick in its main loop")
            ifindex = tb.netns.ifindex(IFNAME)
            messages = [rtnl.link_message(ifindex, [rtnl.iw_registered(mac_of(i))]) for i in range(n)]
            wanted = {text_of(i) for i in range(n)}
            t0 = time.monotonic()
            for k in range(0, n, EVENTS_PER_DATAGRAM):
                rtnl.send_link_messages(tb.netns, *messages[k:k + EVENTS_PER_DATAGRAM])
            wait_until(lambda: wanted <= driver.authorized, 120,
                       lambda: "all stations (%d of %d authorized)" % (len(wanted & driver.authorized), n),
                       interval=0.01)
            pellwick_s = time.monotonic() - t0
            logins = sum(1 for line in server.log().splitlines() if "Login OK" in line) - n
        finally:
            server.stop()
    return radclient_s, pellwick_s, logins


def build_tick(outdir):
    src = os.path.join(paths.SOURCE_DIR, "pellwick")
    exe = os.path.join(outdir, "pellwick.tick")
    sources = [os.path.join(paths.SOURCE_DIR, "bench", "pellwick.tick.cpp")]
    sources += [os.path.join(src, f) for f in ("station.cpp", "radius.cpp", "md5.cpp", "config.cpp", "log.cpp")]
    sources += [os.path.join(src, "tests", f) for f in ("fake_driver.cpp", "fake_clock.cpp")]
    subprocess.run(["g++", "-std=c++20", "-O2", "-g", "-I", src, "-I", os.path.join(src, "tests"), "-o", exe]
                   + sources, check=True)
    return exe


def tick_instructions(exe, n, mode, outdir):
    out = os.path.join(outdir, "callgrind.%s.%d" % (mode, n))
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=one_tick()", exe, str(n), mode],
                       capture_output=True, text=True, check=True)
    m = re.search(r"Collected : (\d+)", p.stderr)
    return int(m.group(1))


def main():
    print("pellwick burst: N stations registering at once, until all are authorized")
    print("%6s %12s %12s %8s %14s" % ("N", "radclient s", "pellwick s", "ratio", "server logins"))
    with tempfile.TemporaryDirectory() as work:
        for n in SIZES:
            rc, pw, extra = burst(n, os.path.join(work, "burst%d" % n))
            print("%6d %12.3f %12.3f %8.2f %14d" % (n, rc, pw, pw / rc, extra))
        sys.stdout.flush()

        exe = build_tick(work)
        print()
        print("pellwick tick: instructions of one timeout pass (callgrind)")
        print("%6s %12s %14s %12s %14s" % ("N", "idle", "idle/station", "retransmit", "retx/station"))
        for n in SIZES:
            idle = tick_instructions(exe, n, "idle", work)
            retx = tick_instructions(exe, n, "retransmit", work)
            print("%6d %12d %14.1f %12d %14.1f" % (n, idle, idle / n, retx, retx / n))


if __name__ == "__main__":
    main()
