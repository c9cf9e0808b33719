"""Host side of the diag transport: one request packet per UDP datagram to
127.0.0.1:<port>, one datagram back per committed response.

A request packet is byte 0 command code, byte 1 subsystem id, bytes 2-3 the
16-bit subsystem command code (little-endian), then the payload. An error
response is the error code followed by the request it answers."""
import ctypes
import os
import socket
import struct

SUBSYS_DISPATCH = 75   # command code of subsystem requests
ERR_BAD_COMMAND = 19
ERR_BAD_LENGTH = 21

_CLONE_NEWNET = 0x40000000


def request(code, payload=b"", subsys=90, cmd=SUBSYS_DISPATCH):
    """Builds a request packet for a 16-bit subsystem command code."""
    return struct.pack("<BBH", cmd, subsys, code) + bytes(payload)


def error_response(err, req):
    return bytes([err]) + bytes(req)


def _socket_in_netns(netns_path):
    """A UDP socket created inside the network namespace at `netns_path`
    (e.g. /proc/<pid>/ns/net); the caller's thread returns to its own
    namespace before this returns."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(netns_path, os.O_RDONLY)
    try:
        if libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns_path)
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        finally:
            if libc.setns(own, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(target)
        os.close(own)


class DiagClient:
    """A diag host tool talking to a service's libdiag on loopback."""

    def __init__(self, port, netns=None, timeout=3.0):
        self.port = port
        self.sock = _socket_in_netns(netns) if netns else socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, pkt):
        self.sock.sendto(bytes(pkt), ("127.0.0.1", self.port))

    def recv(self, timeout=None):
        """The next response datagram, or None when none comes in time."""
        old = self.sock.gettimeout()
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            return self.sock.recv(70000)
        except socket.timeout:
            return None
        finally:
            self.sock.settimeout(old)

    def exchange(self, pkt):
        """Sends one request and returns its response; raises when none comes."""
        self.send(pkt)
        rsp = self.recv()
        if rsp is None:
            raise TimeoutError("no diag response to %s" % bytes(pkt[:4]).hex())
        return rsp

    def command(self, code, payload=b""):
        return self.exchange(request(code, payload))
