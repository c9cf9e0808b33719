"""The road of one IGMP join in the real vorlind daemon, from a host's
IP_ADD_MEMBERSHIP to the switch request, and vorlind's own cost per
join/leave cycle.

A host in its own namespace sits behind eth1 of br-lan (a real kernel
bridge with snooping, fast leave on the port); a small member process there
joins and leaves 239.7.0.1 on command and notes the monotonic time right
after each setsockopt. The snooper is simulated on top of the kernel's own
MDB (testbed.kernel_mdb): every RTM_NEWMDB of br-lan becomes an MDB-updated
event, every query is answered from an RTM_GETMDB dump. The switch is
simulated. All times are CLOCK_MONOTONIC, which every namespace shares.

Per join, three segments:
- host kernel: setsockopt returned -> the bridge's RTM_NEWMDB notification
  (heard on a socket of the bench's own): the host's report timer and the
  bridge's snooping;
- simulator: notification -> MDB-updated event delivered to vorlind, plus
  vorlind's query received -> answer delivered (the dump and its encoding);
- vorlind: event delivered -> query sent, plus answer delivered -> switch
  request for the group. Its calls to the simulated snooper and switch are
  round trips to the simulator inside this segment, so the bench also
  prints vorlind's CPU time per join (its thread's on-CPU time from
  /proc/PID/schedstat, before the join and after the switch request: its
  own code, the kernel's for its system calls and the preload's client
  side, not the simulator's).
200 joins (BENCH_JOIN_N), each followed by a leave that is waited for at
the switch, without valgrind; median and p99 of each segment in ms.

vorlind's own cost: the same cycles under callgrind (BENCH_JOIN_CG_N, 50),
once with 1 + N cycles and once with 1 (the first join also sets the switch
module up, once per process), the same start-up otherwise;
instructions (the testbed's preload left out) and system calls per cycle
are the difference over the cycle count, counted as bench/vorlind_mcpass.py
counts them (BENCH_JOIN_KEEP=PATH keeps both callgrind files as PATH.N for
callgrind_annotate). Goal: at most 12,000 instructions per join/leave cycle.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from testbed.core import Testbed, paths
from testbed.peers.kernel_mdb import KernelMdb, NETLINK_ADD_MEMBERSHIP, RTNLGRP_MDB, RTM_NEWMDB, SOL_NETLINK, _messages
from testbed.peers.lanhost import LanHost
from testbed.peers.snooper import EVENT_MDB_UPDATED, HEADER, MSG_GET_MDB, Message, Snooper
from testbed.peers.switch_driver import REQ_GROUP_CLEAR, REQ_GROUP_SET, SwitchDriver, decode_entry
from vorlind_mcpass import parse_callgrind

VORLIND = paths.build_path("vorlind", "vorlind")
CONF = "/etc/vorlind.conf"
GROUP = "239.7.0.1"
JOINS = int(os.environ.get("BENCH_JOIN_N", "200"))
CG_CYCLES = int(os.environ.get("BENCH_JOIN_CG_N", "50"))
INSTR_GOAL = 12000      # vorlind's instructions per join/leave cycle

# Joins and leaves on command ("j" / "l" on a line), printing the monotonic
# time in ns right after each setsockopt.
MEMBER = r"""
import socket, struct, sys, time
ifname = sys.argv[1]
index = socket.if_nametoindex(ifname)
mreq = struct.pack("@4s4si", socket.inet_aton(sys.argv[2]), bytes(4), index)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print("ready", flush=True)
for line in sys.stdin:
    opt = socket.IP_ADD_MEMBERSHIP if line.startswith("j") else socket.IP_DROP_MEMBERSHIP
    s.setsockopt(socket.IPPROTO_IP, opt, mreq)
    print(time.monotonic_ns(), flush=True)
"""


class Member:
    def __init__(self, host):
        self.p = subprocess.Popen(host.ns.exec_prefix() + [sys.executable, "-c", MEMBER, host.ifname, GROUP],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def act(self, what):
        self.p.stdin.write(what + "\n")
        self.p.stdin.flush()
        return int(self.p.stdout.readline()) / 1e9

    def close(self):
        self.p.stdin.close()
        self.p.wait(5)


class MdbWatch:
    """Times of the bridge's RTM_NEWMDB notifications, on a socket of our own."""

    def __init__(self, netns):
        self.sock = netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
        self.sock.bind((0, 0))
        self.sock.setsockopt(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_MDB)

    def next_new(self, timeout=10.0):
        self.sock.settimeout(timeout)
        while True:
            data = self.sock.recv(1 << 16)
            t = time.monotonic()
            if any(typ == RTM_NEWMDB for typ, _ in _messages(data)):
                return t

    def drain(self):
        self.sock.setblocking(False)
        try:
            while self.sock.recv(1 << 16):
                pass
        except BlockingIOError:
            pass


def snooper_msg(r, kind, msg_type):
    return (r.kind == kind and r.proto == 23 and len(r.data) >= HEADER.size
            and Message(r.data).type == msg_type and Message(r.data).bridge == "br-lan")


def switch_req(r, code):
    return (r.kind == "switch" and r.words[0] == code and 3 in r.records
            and decode_entry(r.records[3]).group == GROUP)


def cpu_seconds(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def run(workdir, cycles, valgrind_out=None):
    """Per-join segment times [(host, sim, vorlind, vorlind CPU)] and, under
    callgrind, (instructions, system calls) of the whole run."""
    with Testbed(workdir) as tb:
        snooper = Snooper(tb.sim)
        switch = SwitchDriver(tb.sim)
        tb.netns.add_bridge("br-lan")
        tb.netns.add_veth("eth1", "eth1p", master="br-lan")
        tb.view.file(CONF, "[INTERFACE]\nSwitchDevice=eth1\n")
        host = LanHost("eth1", "192.168.50.11/24").connect(tb.netns)
        try:
            switch.set_ports(host.mac, 0x02)
            with KernelMdb(snooper, tb.netns, macs={"eth1": host.mac}):
                watch = MdbWatch(tb.netns)
                mark = snooper.mark()
                argv = [VORLIND, "-d", "-C", CONF]
                if valgrind_out:
                    argv = ["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + valgrind_out] + argv
                prog = tb.start(*argv, name="vorlind")
                snooper.wait_answered(lambda m: m.type == MSG_GET_MDB and m.bridge == "br-lan", timeout=60,
                                      start=mark)
                member = Member(host)
                t0 = tb.sim._t0
                rows = []
                for _ in range(cycles):
                    watch.drain()
                    mark = len(tb.sim.log)
                    cpu0 = cpu_seconds(prog.pid)
                    t_join = member.act("j")
                    t_mdb = watch.next_new()
                    sw = tb.sim.wait_for(lambda r: switch_req(r, REQ_GROUP_SET), timeout=30, start=mark)
                    cpu = cpu_seconds(prog.pid) - cpu0
                    log = tb.sim.log[mark:]
                    event = next(r for r in log if snooper_msg(r, "deliver", EVENT_MDB_UPDATED))
                    query = next(r for r in log if snooper_msg(r, "send", MSG_GET_MDB) and r.time >= event.time)
                    answer = next(r for r in log if snooper_msg(r, "deliver", MSG_GET_MDB) and r.time >= query.time)
                    t_event, t_query, t_answer, t_sw = (t0 + r.time for r in (event, query, answer, sw))
                    rows.append((t_mdb - t_join, (t_event - t_mdb) + (t_answer - t_query),
                                 (t_query - t_event) + (t_sw - t_answer), cpu))
                    mark = len(tb.sim.log)
                    member.act("l")
                    tb.sim.wait_for(lambda r: switch_req(r, REQ_GROUP_CLEAR), timeout=30, start=mark)
                member.close()
                snooper.settle()
                prog.stop(signal.SIGTERM, timeout=120)
                cost = parse_callgrind(tb.view.host_path(valgrind_out)) if valgrind_out else None
                if valgrind_out and os.environ.get("BENCH_JOIN_KEEP"):
                    shutil.copy(tb.view.host_path(valgrind_out), "%s.%d" % (os.environ["BENCH_JOIN_KEEP"], cycles))
                return rows, cost
        finally:
            host.close()


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def main():
    if shutil.which("valgrind") is None:
        print("valgrind missing", file=sys.stderr)
        return 1
    workdir = tempfile.mkdtemp(prefix="vorlind_join.")
    try:
        rows, _ = run(os.path.join(workdir, "t"), JOINS)
        # One cycle in both runs: the first join also sets the switch module up.
        _, (ir1, sc1) = run(os.path.join(workdir, "c1"), CG_CYCLES + 1, "/tmp/cg.out")
        _, (ir0, sc0) = run(os.path.join(workdir, "c0"), 1, "/tmp/cg.out")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("vorlind: IGMP join behind eth1 to the switch request, %d joins (each left again), ms" % JOINS)
    print("%-12s %8s %8s" % ("segment", "median", "p99"))
    names = ("host kernel", "simulator", "vorlind")
    for k, name in enumerate(names):
        seg = [r[k] * 1e3 for r in rows]
        print("%-12s %8.3f %8.3f" % (name, statistics.median(seg), pct(seg, 0.99)))
    total = [sum(r[:3]) * 1e3 for r in rows]
    print("%-12s %8.3f %8.3f" % ("join->switch", statistics.median(total), pct(total, 0.99)))
    cpu = [r[3] * 1e3 for r in rows]
    print("%-12s %8.3f %8.3f  (on-CPU time per join, within the vorlind segment)"
          % ("vorlind CPU", statistics.median(cpu), pct(cpu, 0.99)))
    ir = (ir1 - ir0) / CG_CYCLES
    sc = (sc1 - sc0) / CG_CYCLES
    print("vorlind per join/leave cycle (callgrind, 1+%d cycles minus 1, preload left out): "
          "%.0f instructions (goal <= %d)%s, %.1f system calls"
          % (CG_CYCLES, ir, INSTR_GOAL, "" if ir <= INSTR_GOAL else "  short", sc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
