"""Host side of the diag transport: one request packet per UDP datagram to
127.0.0.1:<port>, one datagram back per committed response.

A request packet is byte 0 command code, byte 1 subsystem id, bytes 2-3 the
16-bit subsystem command code (little-endian), then the payload. An error
response is the error code followed by the request it answers."""
import socket
import struct

SUBSYS_DISPATCH = 75   # command code of subsystem requests
ERR_BAD_COMMAND = 19
ERR_BAD_LENGTH = 21


def request(code, payload=b"", subsys=90, cmd=SUBSYS_DISPATCH):
    """Builds a request packet for a 16-bit subsystem command code."""
    return struct.pack("<BBH", cmd, subsys, code) + bytes(payload)


def error_response(err, req):
    return bytes([err]) + bytes(req)


class DiagClient:
    """A diag host tool talking to a service's libdiag on loopback."""

    def __init__(self, port, sock=None, timeout=3.0):
        """`sock`: a UDP socket to use, e.g. one made in the service's network
        namespace (NetNS.socket); by default one in the caller's."""
        self.port = port
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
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
