"""Host side of the diag transport: one request packet per datagram, one
datagram back per committed response. The service's libdiag listens on the
root-only Unix socket SOCKET_PATH by default, and on UDP 127.0.0.1:<port>
instead when DIAG_UDP_PORT is set (the development transport).

A request packet is byte 0 command code, byte 1 subsystem id, bytes 2-3 the
16-bit subsystem command code (little-endian), then the payload. An error
response is the error code followed by the request it answers."""
import os
import socket
import struct

SOCKET_PATH = "/var/run/diag.sock"   # as the service sees it
SUBSYS_DISPATCH = 75   # command code of subsystem requests
ERR_BAD_COMMAND = 19
ERR_BAD_LENGTH = 21


def request(code, payload=b"", subsys=90, cmd=SUBSYS_DISPATCH):
    """Builds a request packet for a 16-bit subsystem command code."""
    return struct.pack("<BBH", cmd, subsys, code) + bytes(payload)


def error_response(err, req):
    return bytes([err]) + bytes(req)


class DiagClient:
    """A diag host tool talking to a service's libdiag: on UDP loopback at
    `port`, or with `path` (the Unix socket's node as the caller reaches it)
    on the Unix transport."""

    def __init__(self, port=None, sock=None, timeout=3.0, path=None):
        """`sock`: a socket of the transport's family to use, e.g. one made in
        the service's network namespace (NetNS.socket); by default one in the
        caller's. A Unix socket gets an autobound abstract address, which
        lives in the namespace the socket was made in, so that the service
        can answer it."""
        self.port = port
        self.path = path
        family = socket.AF_UNIX if path is not None else socket.AF_INET
        self.sock = sock or socket.socket(family, socket.SOCK_DGRAM)
        if path is not None:
            self.sock.bind("")
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def address(self):
        return self.path if self.path is not None else ("127.0.0.1", self.port)

    def send(self, pkt):
        self.sock.sendto(bytes(pkt), self.address())

    def send_as(self, pkt, uid, gid):
        """Unix transport: sends with these credentials in the datagram, as a
        root sender may claim any."""
        cred = struct.pack("iII", os.getpid(), uid, gid)
        self.sock.sendmsg([bytes(pkt)], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, cred)], 0,
                          self.address())

    def recv(self, timeout=None):
        """The next response datagram, or None when none comes in time
        (timeout 0: none has arrived yet)."""
        old = self.sock.gettimeout()
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            return self.sock.recv(70000)
        except (socket.timeout, BlockingIOError):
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
