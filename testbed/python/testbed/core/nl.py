"""Netlink header helpers for simulator modules."""
import struct

NLMSGHDR = struct.Struct("=IHHII")  # len type flags seq pid


def nlmsg(type_, payload=b"", flags=0, seq=0, pid=0, length=None):
    """A netlink message; `length` overrides nlmsg_len (default: 16 + payload)."""
    payload = bytes(payload)
    n = NLMSGHDR.size + len(payload) if length is None else length
    return NLMSGHDR.pack(n, type_, flags, seq, pid) + payload


def parse_nlmsghdr(data):
    """(len, type, flags, seq, pid) of the message at the start of data."""
    return NLMSGHDR.unpack_from(data)
