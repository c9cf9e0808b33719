"""Routing-netlink wireless events, sent through the real kernel.

A root process may send RTM_NEWLINK messages to the RTMGRP_LINK group inside a
namespace; every socket there bound to that group receives them. The message
carries no NLM_F_REQUEST flag, so the kernel itself ignores it.
"""
import socket
import struct

NETLINK_ROUTE = 0
RTMGRP_LINK = 1
RTM_NEWLINK, RTM_DELLINK = 16, 17
IFLA_IFNAME, IFLA_WIRELESS = 3, 11

IWEVCUSTOM, IWEVREGISTERED, IWEVEXPIRED, IWEVASSOCREQIE = 0x8C02, 0x8C03, 0x8C04, 0x8C07
ARPHRD_ETHER = 1


def _align4(b):
    return b + b"\0" * (-len(b) % 4)


def attr(type_, payload):
    """One routing attribute: 16-bit length, 16-bit type, payload, padded to 4."""
    return _align4(struct.pack("=HH", 4 + len(payload), type_) + payload)


def iw_event(cmd, payload):
    """One wireless event: 16-bit length (header included), 16-bit command."""
    return struct.pack("=HH", 4 + len(payload), cmd) + payload


def iw_addr_event(cmd, mac):
    """An address event (registered / expired): a 16-byte sockaddr of family
    1 (Ethernet) holding the MAC, so the MAC is at event bytes 6-11."""
    mac = bytes(mac)
    return iw_event(cmd, struct.pack("=H", ARPHRD_ETHER) + mac + b"\0" * (14 - len(mac)))


def iw_registered(mac):
    return iw_addr_event(IWEVREGISTERED, mac)


def iw_expired(mac):
    return iw_addr_event(IWEVEXPIRED, mac)


def iw_custom(text, cmd=IWEVCUSTOM):
    """A text event: 16-bit text length and 16-bit flags at event offset 4, text at 8."""
    text = text.encode() if isinstance(text, str) else bytes(text)
    return iw_event(cmd, struct.pack("=HH", len(text), 0) + text)


def link_message(ifindex, events=(), type_=RTM_NEWLINK, ifname=None, seq=0, flags=0,
                 ifi_flags=0x1043, extra_attrs=b""):
    """An RTM_NEWLINK (or RTM_DELLINK) message; the wireless events go in one
    IFLA_WIRELESS attribute."""
    body = struct.pack("=BBHiII", socket.AF_UNSPEC, 0, ARPHRD_ETHER, ifindex, ifi_flags, 0)
    attrs = b""
    if ifname is not None:
        attrs += attr(IFLA_IFNAME, ifname.encode() + b"\0")
    if events:
        attrs += attr(IFLA_WIRELESS, b"".join(events))
    attrs += extra_attrs
    payload = body + attrs
    return struct.pack("=IHHII", 16 + len(payload), type_, flags, seq, 0) + payload


def send_link_messages(netns, *messages, groups=RTMGRP_LINK):
    """Sends the messages, as one datagram, to the link group inside `netns`."""
    s = netns.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
    try:
        s.bind((0, 0))
        s.sendto(b"".join(messages), (0, groups))
    finally:
        s.close()


def send_wireless_event(netns, ifindex, *events, ifname=None):
    """Sends one RTM_NEWLINK carrying the wireless events for `ifindex`."""
    send_link_messages(netns, link_message(ifindex, events, ifname=ifname))
