"""A host in its own network namespace on the far end of one bridge port.

The port is a veth pair `<port>` / `<port>p` created in the box's namespace
with `<port>` in the bridge; `connect` moves `<port>p` into the host. Joins
are real: a small process opens sockets with IP_ADD_MEMBERSHIP or
IPV6_JOIN_GROUP, so the kernel sends the IGMP or MLD reports itself, and
leaves the groups when its standard input closes.
"""
import subprocess
import sys

from ..core.netns import NetNS

# Joins the groups named on the command line on the host's one interface,
# says "joined", and stays a member until its standard input closes.
JOINER = r"""
import socket, struct, sys
ifname = sys.argv[1]
index = socket.if_nametoindex(ifname)
socks = []
for grp in sys.argv[2:]:
    if ":" in grp:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                     socket.inet_pton(socket.AF_INET6, grp) + struct.pack("@I", index))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("@4s4si", socket.inet_aton(grp), bytes(4), index))
    socks.append(s)
print("joined", flush=True)
sys.stdin.read()
"""


class LanHost:
    def __init__(self, port, address, ipv6=False):
        self.port = port
        self.address = address
        self.ipv6 = ipv6
        self.ifname = port + "p"
        self.ns = NetNS()
        self.mac = None
        self.joiners = []

    def connect(self, box_ns):
        """Moves the far end of the port into the host and brings it up."""
        box_ns.ip("link", "set", self.ifname, "netns", self.ns.name)
        # An access point lets the last member go at once.
        box_ns.ip("link", "set", self.port, "type", "bridge_slave", "fastleave", "on")
        # Without IPv6 the host sends no MLD reports of its own.
        knob = "accept_dad=0" if self.ipv6 else "disable_ipv6=1"
        self.ns.run(["sysctl", "-qw", "net.ipv6.conf.%s.%s" % (self.ifname, knob)])
        self.ns.ip("addr", "add", self.address, "dev", self.ifname)
        self.ns.up(self.ifname)
        self.mac = self.ns.run(["cat", "/sys/class/net/%s/address" % self.ifname]).stdout.strip()
        return self

    def join(self, *groups):
        """Joins the groups; returns the member process (pass it to leave).
        Raises RuntimeError when the join fails."""
        p = subprocess.Popen(self.ns.exec_prefix() + [sys.executable, "-c", JOINER, self.ifname] + list(groups),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "joined":
            p.kill()
            p.wait()
            raise RuntimeError("could not join %s: %s" % (",".join(groups), p.stderr.read()))
        self.joiners.append(p)
        return p

    def leave(self, joiner):
        joiner.stdin.close()
        joiner.wait(5)
        self.joiners.remove(joiner)

    def close(self):
        for p in self.joiners:
            p.kill()
            p.wait()
        self.joiners = []
        self.ns.close()
