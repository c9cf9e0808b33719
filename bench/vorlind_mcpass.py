"""Cost of one MDB-updated event in the real vorlind daemon, for 16, 64, 256,
1024 and 4096 MDB entries: unchanged, changed, and unchanged after churn.

The daemon runs on the testbed under callgrind: br-lan with a switch port
(eth1) and two WLAN ports (kev0 at 2.4 GHz, kev1 at 5 GHz), the simulated
snooper, switch and radios. Entry i names group i % 16 behind port
(i // 16) % 3 with listener i // 48, so every port's table and the flood
table are full at 64 entries (the switch port's 32 source-group pairs just
fill the switch's group entries) and 256 entries add listeners, whose
pairs no longer fit the switch. From 1024 entries on most listeners are
past the 8 a port's group holds (3712 of 4096 are refused): the daemon
runs at its default log level, so what it logs about them is in the cost.

Each case runs the daemon twice, with N events and with none, the same
start-up and the same preamble otherwise; the figures are the difference
divided by N (and by the entry count). Every event is waited for through
its MDB query, and a barrier event (a query for a bridge vorlind does not
know, which it can only send after every earlier answer) ends each run.

- instructions: callgrind's Ir of the whole process, minus what the
  testbed's preload library spends (its own code and what it calls);
- system calls: a seccomp-free count from the same callgrind run: calls
  into system-call wrappers (the C library's, or the preload's stand-in
  for a simulated socket, counted once as the one call the daemon made)
  from any code but the preload itself and another wrapper. The loop's
  waits depend on timing (two ready sockets may be seen by one poll or by
  two), so a run's mean can be a fraction off the usual count; the goal
  (unchanged and churn only) is judged on the rounded mean;
- hw/event: driver messages to the radios plus switch requests per event,
  read from the simulator's log (what reached the hardware).

Each figure is printed next to its goal: instructions per entry, judged
unrounded, and system calls per event; a row that misses either says so.
Up to 256 entries the goals are the first ones (600 / 1200 / 600, 11 calls);
at 1024 and 4096 entries the field-scale ones (300 / 400 / 300, 12 calls).
The cost is linear when instructions per entry stay flat or fall with the
size; the last column gives each row's figure over the same case at 256.
BENCH_MCPASS_SIZES (e.g. "1024,4096") runs only some sizes.

Cases: "unchanged" repeats the MDB; "changed" alternates two MDBs that
differ in every listener's sources; "churn" is the unchanged case after a
second listener joined every group of every port and left again.
"""
import os
import shutil
import signal
import sys
import tempfile

from testbed.core import Testbed, paths
from testbed.peers.snooper import FILTER_INCLUDE, MDB_ENTRY_SIZE, MSG_GET_MDB, Snooper, mdb_entry
from testbed.peers.switch_driver import SwitchDriver
from testbed.peers.wlan_driver import WlanDriver

VORLIND = paths.build_path("vorlind", "vorlind")
CONF = "/etc/vorlind.conf"
PORTS = ("eth1", "kev0", "kev1")
SIZES = tuple(int(x) for x in os.environ.get("BENCH_MCPASS_SIZES", "16,64,256,1024,4096").split(","))
CASES = ("unchanged", "changed", "churn")
N = int(os.environ.get("BENCH_MCPASS_N", "20"))
BARRIER = "br-barrier"
MDB_MAX = 4096      # most MDB entries the daemon asks room for
# instructions per entry and system calls per unchanged event, by table size
GOALS_SMALL = {"unchanged": 600, "changed": 1200, "churn": 600}
SYSCALL_GOAL_SMALL = 11
GOALS_FIELD = {"unchanged": 300, "changed": 400, "churn": 300}   # from 1024 entries on
SYSCALL_GOAL_FIELD = 12


def goals(entries):
    if entries > 256:
        return GOALS_FIELD, SYSCALL_GOAL_FIELD
    return GOALS_SMALL, SYSCALL_GOAL_SMALL

PRELOAD_OBJ = "tb_preload"
SYSCALLS = {
    "socket", "bind", "connect", "sendto", "sendmsg", "send", "recv", "recvfrom", "recvmsg", "read", "readv",
    "write", "writev", "poll", "ppoll", "select", "pselect", "epoll_wait", "close", "ioctl", "fcntl",
    "getsockname", "setsockopt", "getsockopt", "open", "openat", "stat", "fstat", "fstatat", "newfstatat",
    "lstat", "access", "faccessat", "accept", "accept4", "pipe", "pipe2", "dup", "dup2", "dup3", "fork",
    "vfork", "clone", "execve", "wait4", "waitpid", "getpid", "kill", "nanosleep", "clock_nanosleep",
    "fsync", "lseek",
}


def wrapper_name(fn):
    """The system call a function name stands for ("__GI___close_nocancel" -> "close"), or None."""
    name = fn.split("(")[0].split("'")[0]
    while True:
        stripped = name.lstrip("_")
        if stripped.startswith("GI_"):
            stripped = stripped[3:]
        elif stripped.startswith("libc_"):
            stripped = stripped[5:]
        if stripped == name:
            break
        name = stripped
    for suffix in ("_nocancel", "_chk", "64", "_time64"):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    return name if name in SYSCALLS else None


def parse_callgrind(path):
    """(instructions without the preload's, system calls) of one callgrind output file."""
    names = {"ob": {}, "fn": {}}
    self_cost = {}
    preload_calls_out = 0
    syscalls = 0
    ob = fn = None
    call_ob = call_fn = None
    pending = None

    def resolve(kind, text):
        text = text.strip()
        if text.startswith("("):
            key, _, rest = text.partition(")")
            rest = rest.strip()
            if rest:
                names[kind][key] = rest
            return names[kind][key]
        return text

    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                ob = resolve("ob", line[3:])
            elif line.startswith("fn="):
                fn = resolve("fn", line[3:])
            elif line.startswith("cob="):
                call_ob = resolve("ob", line[4:])
            elif line.startswith("cfn="):
                call_fn = resolve("fn", line[4:])
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending is None:
                    self_cost[ob] = self_cost.get(ob, 0) + cost
                    continue
                callee_ob = call_ob or ob
                in_preload = PRELOAD_OBJ in (ob or "")
                if in_preload and PRELOAD_OBJ not in callee_ob:
                    preload_calls_out += cost
                if not in_preload and wrapper_name(call_fn) and not wrapper_name(fn or ""):
                    syscalls += pending
                pending = None
                call_ob = None
    own = sum(c for o, c in self_cost.items() if PRELOAD_OBJ not in (o or ""))
    return own - preload_calls_out, syscalls


def mdb(tb, entries, variant=0, extra_listener=False):
    index = {p: tb.netns.ifindex(p) for p in PORTS}
    out = []
    for i in range(entries):
        grp = "239.1.1.%d" % (i % 16)
        port = index[PORTS[(i // 16) % 3]]
        mac = "02:00:00:00:%02x:%02x" % (i // 48, i % 48)
        out.append(mdb_entry(grp, port, mac, FILTER_INCLUDE, ["10.%d.0.%d" % (variant, 1 + i % 200)]))
    if extra_listener:
        # The daemon takes MDBs of up to 4096 entries: at that size the
        # joining listeners take the place of the last ones.
        del out[max(0, MDB_MAX - min(entries, 48)):]
        for i in range(min(entries, 48)):
            grp = "239.1.1.%d" % (i % 16)
            out.append(mdb_entry(grp, index[PORTS[(i // 16) % 3]], "02:00:00:01:00:%02x" % i))
    return out


def run_case(workdir, entries, case, events):
    """(instructions, system calls, hardware requests during the events) of one daemon run."""
    with Testbed(workdir) as tb:
        snooper = Snooper(tb.sim)
        switch = SwitchDriver(tb.sim)
        radios = WlanDriver(tb.sim, tb.view)
        tb.netns.add_bridge("br-lan")
        for p in PORTS:
            tb.netns.add_veth(p, p + "p", master="br-lan")
        radios.add("kev0", phy="phy0", mhz=2412)
        radios.add("kev1", phy="phy1", mhz=5180)
        tb.view.file(CONF, "[INTERFACE]\nSwitchDevice=eth1\nWifiDevice=kev0,kev1\n")
        for i in range(entries):
            switch.set_ports("02:00:00:00:%02x:%02x" % (i // 48, i % 48), 1 << (1 + i % 4))

        out = "/tmp/cg.out"
        mark = snooper.mark()
        prog = tb.start("/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, VORLIND,
                        "-d", "-C", CONF, name="vorlind")
        snooper.wait(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan", timeout=60, start=mark)

        def event(entries_bytes):
            mark = snooper.mark()
            snooper.set_mdb("br-lan", entries_bytes)
            assert snooper.push_mdb_updated("br-lan")
            # An MDB larger than the daemon's room is asked for again with more.
            room = len(entries_bytes) * MDB_ENTRY_SIZE
            snooper.wait(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan" and m.buf_len >= room,
                         timeout=30, start=mark)

        def barrier():
            mark = snooper.mark()
            assert snooper.push_mdb_updated(BARRIER)
            snooper.wait(lambda m: m.type == MSG_GET_MDB and m.bridge == BARRIER, timeout=30, start=mark)

        base, other = mdb(tb, entries, 0), mdb(tb, entries, 1)
        preamble = [base]
        if case == "churn":
            preamble += [mdb(tb, entries, 0, extra_listener=True), base]
        if case == "changed":
            preamble += [other]
        for step in preamble:
            event(step)
            barrier()
        hw_mark = len(tb.sim.log)
        for k in range(events):
            event(other if case == "changed" and k % 2 else base)
        barrier()
        hw = sum(1 for r in tb.sim.log[hw_mark:]
                 if r.kind == "switch" or (r.kind == "send" and r.proto == 31))
        prog.stop(signal.SIGTERM, timeout=120)
        ir, calls = parse_callgrind(tb.view.host_path(out))
        return ir, calls, hw


def main():
    if shutil.which("valgrind") is None:
        print("valgrind missing", file=sys.stderr)
        return 1
    workdir = tempfile.mkdtemp(prefix="vorlind_mcpass.")
    rows = []
    try:
        n = 0
        for case in CASES:
            for entries in SIZES:
                runs = []
                for events in (N, 0):
                    n += 1
                    runs.append(run_case(os.path.join(workdir, str(n)), entries, case, events))
                (ir1, sc1, hw1), (ir0, sc0, _) = runs
                rows.append((case, entries, (ir1 - ir0) / N, (sc1 - sc0) / N, hw1 / N))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("vorlind: one MDB-updated event in the daemon (callgrind, N=%d events minus 0, preload left out)" % N)
    print("%-10s %7s %12s %10s %6s %9s %6s %8s %8s" % ("case", "entries", "instr/event", "instr/ent", "goal",
                                                      "sysc/evt", "goal", "hw/event", "vs 256"))
    at256 = {case: ir / entries for case, entries, ir, _, _ in rows if entries == 256}
    for case, entries, ir, sc, hw in rows:
        per_entry = ir / entries
        instr_goals, syscall_goal = goals(entries)
        sc_goal = syscall_goal if case != "changed" else None
        ok = per_entry <= instr_goals[case] and (sc_goal is None or round(sc) <= sc_goal)
        ratio = "%.2f" % (per_entry / at256[case]) if case in at256 else "-"
        print("%-10s %7d %12.0f %10.0f %6d %9.1f %6s %8.1f %8s%s" % (
            case, entries, ir, per_entry, instr_goals[case], sc, "<=%d" % sc_goal if sc_goal else "-", hw,
            ratio, "" if ok else "  short"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
