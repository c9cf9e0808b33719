"""Simulated netlink sockets (protocols 23 and 31) through the preload library."""
import errno
import struct

import pytest

from testbed.core import paths
from testbed.core.fixtures import *  # noqa: F401,F403

CLIENT = paths.build_path("testbed", "tb_client")


def fields(out):
    """key=value pairs of the client's output; repeated keys become lists."""
    res = {}
    for line in out.split():
        if "=" in line:
            k, v = line.split("=", 1)
            res.setdefault(k, []).append(v)
    return res


def snooper_header(msg_type, pid, bridge=b"br-lan", buf_len=4, status=0):
    """52-byte snooper header: netlink header, bridge name, bufLen, reserved,
    status, bytesReturned, bytesNeeded."""
    return struct.pack("=IHHII16sIIIII", 52 + buf_len, msg_type, 0, 0, pid, bridge, buf_len, 0,
                       status, 0, 0)


@pytest.mark.parametrize("proto", [23, 31])
def test_request_is_logged_byte_exact_and_answered_to_the_sender(tb, proto):
    answers = []

    def handler(msg):
        reply = msg.data[:40] + struct.pack("=I", 0) + msg.data[44:]
        answers.append(reply)
        msg.reply(reply)

    tb.sim.on_netlink(proto, handler)
    port = (1 << 24) + 4242  # a port id above the pid range, as for one-shot sockets
    request = snooper_header(0, port) + struct.pack("=I", 1)
    p = tb.run(CLIENT, "nl", proto, port, request.hex(), 2000)
    out = fields(p.stdout)
    assert p.returncode == 0, p.report()
    assert out["port"] == [str(port)]
    sent = tb.sim.requests(kind="send", proto=proto)
    assert len(sent) == 1
    assert sent[0].data == request
    assert sent[0].port_id == port and sent[0].dst_port == 0
    # The answer arrives from the kernel's port id with a 12-byte address.
    assert out["from"] == ["0"] and out["namelen"] == ["12"]
    assert out["data"] == [answers[0].hex()]


def test_bind_with_zero_gets_the_process_id_and_a_taken_id_is_refused(tb):
    tb.sim.on_netlink(23, lambda msg: None)  # silence: the first client keeps its socket
    first = tb.start(CLIENT, "nl", 23, 0, "00" * 52, 1500)
    bind = tb.sim.wait_for(lambda r: r.kind == "bind" and r.proto == 23)
    assert bind.port_id == first.pid
    second = tb.run(CLIENT, "nl", 23, bind.port_id, "00" * 52, 0)
    assert fields(second.stdout)["bind_errno"] == [str(errno.EADDRINUSE)]
    first.wait()
    assert "timeout" in first.stdout
    # The closed socket's port id is free again.
    third = tb.run(CLIENT, "nl", 23, bind.port_id, "00" * 52, 0)
    assert fields(third.stdout)["port"] == [str(bind.port_id)]


def test_unsolicited_messages_reach_the_bound_port(tb):
    def handler(msg):
        msg.reply(b"R" * 52)

    tb.sim.on_netlink(23, handler)
    prog = tb.start(CLIENT, "nl", 23, 7777, "00" * 52, 3000, 3)
    tb.sim.wait_for(lambda r: r.kind == "deliver")
    event = snooper_header(100, 7777, buf_len=0)
    assert tb.sim.push(23, 7777, event)
    assert tb.sim.push(23, 7777, event + b"\x01\x02\x03\x04")
    assert not tb.sim.push(23, 7778, event)  # nobody is bound there
    prog.wait()
    assert fields(prog.stdout)["data"] == [(b"R" * 52).hex(), event.hex(), (event + b"\x01\x02\x03\x04").hex()]


def test_peek_and_trunc_report_the_whole_datagram(tb):
    tb.sim.on_netlink(23, lambda msg: msg.reply(bytes(range(200))))
    p = tb.run(CLIENT, "nlpeek", 23, 0, "00" * 52, 2000)
    out = fields(p.stdout)
    assert out["peek_len"] == ["200"]      # MSG_PEEK|MSG_TRUNC: real length
    assert out["peek_small"] == ["4"]      # MSG_PEEK alone: what fits
    assert out["len"] == ["200"] and out["trunc"] == ["0"]
    assert out["data"] == [bytes(range(200)).hex()]


def test_a_delayed_answer_and_silence(tb):
    state = {"n": 0}

    def handler(msg):
        state["n"] += 1
        if state["n"] == 1:
            msg.reply(b"late", delay=0.3)

    tb.sim.on_netlink(31, handler)
    late = tb.run(CLIENT, "nl", 31, 0, "00" * 16, 2000)
    assert fields(late.stdout)["data"] == [b"late".hex()]
    silent = tb.run(CLIENT, "nl", 31, 0, "00" * 16, 300)
    assert "timeout" in silent.stdout and "data=" not in silent.stdout


def test_other_netlink_protocols_stay_with_the_kernel(tb):
    # Protocol 0 (routing) is real: the kernel assigns the port id, and the
    # simulator never sees the socket.
    p = tb.run(CLIENT, "rtnl", 0, 10)
    assert fields(p.stdout)["port"] == [str(p.pid)]
    assert tb.sim.requests(kind="bind") == []


ROVER_FIRST = (-4096) & 0xFFFFFFFF  # the kernel's first id when the process id is taken


@pytest.mark.parametrize("port", [(1 << 24) + 77, 0])
def test_a_port_id_is_free_only_once_a_child_holding_the_socket_has_gone(tb, port):
    # The client closes its socket at once, but the child it started holds it:
    # the id stays taken (a bind of it is refused, a bind with 0 gets the next
    # free id) until the child ends, and is free at once after that.
    p = tb.run(CLIENT, "nlkeep", 23, port)
    assert p.returncode == 0, p.report()
    first = str(port or p.pid)
    while_held = "bind_errno=%d" % errno.EADDRINUSE if port else "port=%d" % ROVER_FIRST
    lines = [l for l in p.stdout.split() if not l.startswith("child=")]
    assert lines == ["port=" + first, while_held, "child_ended=1", "port=" + first], p.report()
