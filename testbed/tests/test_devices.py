"""Driver requests through the preload library: the switch device and
wireless-extensions / driver-private ioctls with inline values and data pointers."""
import errno
import struct

import pytest

from testbed.core import paths
from testbed.core.fixtures import *  # noqa: F401,F403

CLIENT = paths.build_path("testbed", "tb_client")


def fields(out):
    res = {}
    for line in out.split():
        if "=" in line:
            k, v = line.split("=", 1)
            res[k] = v
    return res


def test_switch_lookup_copies_the_record_in_and_out(tb):
    mac = bytes.fromhex("020000000a01")
    query = mac + struct.pack("=H", 1) + bytes(52)  # 60-byte look-up record

    def lookup(call):
        rec = call.records[3]
        assert rec[:6] == mac
        out = bytearray(rec)
        struct.pack_into("=I", out, 16, 0x14)  # ports behind the MAC
        call.set_record(3, bytes(out))
        call.set_result(0)

    tb.sim.on_switch(lookup, codes=306)
    p = tb.run(CLIENT, "switch", 306, 0, "rec=" + query.hex())
    out = fields(p.stdout)
    assert out["ret"] == "0" and out["result"] == "0", p.report()
    assert bytes.fromhex(out["rec"]) == query[:16] + struct.pack("=I", 0x14) + query[20:]
    req = tb.sim.requests(kind="switch")[0]
    assert req.words[0] == 306 and req.words[2] == 0
    assert req.records[3] == query
    # The close comes from the client's exit; the simulator may still be reading it.
    tb.sim.wait_for(lambda r: r.kind == "switch-close")
    assert [r.kind for r in tb.sim.log] == ["open", "switch", "switch-close"]


@pytest.mark.parametrize("code,args,word,size", [
    (402, [0, 10, 0, 1], 6, 284),
    (624, [0], 3, 48),
    (625, [0], 3, 48),
    (627, [0], 3, 1668),
])
def test_switch_records_arrive_whole(tb, code, args, word, size):
    record = bytes((i * 7) & 0xFF for i in range(size))
    p = tb.run(CLIENT, "switch", code, *args, "rec=" + record.hex())
    assert fields(p.stdout)["result"] == "0", p.report()  # unhandled requests succeed
    req = tb.sim.requests(kind="switch")[0]
    assert req.records == {word: record}
    assert req.words[2:2 + len(args)] == args


def test_switch_result_word_and_failed_open(tb):
    tb.sim.on_switch(lambda call: call.set_result(-1))
    p = tb.run(CLIENT, "switch", 608, 0, 0x40)
    assert fields(p.stdout)["result"] == "-1"
    assert tb.sim.requests(kind="switch")[0].words[:4][2:] == [0, 0x40]
    tb.sim.switch_open_errno = errno.ENOENT
    p = tb.run(CLIENT, "switch", 608, 0, 0x40)
    assert fields(p.stdout)["open_errno"] == str(errno.ENOENT)


def test_wireless_request_with_a_data_pointer(tb):
    def sta_info(call):
        assert call.ifname == "ath0"
        assert call.data == b"\x11\x22" + bytes(98)
        call.set_data(b"station-list", length=12)

    tb.sim.on_ioctl(0x89F6, sta_info)
    p = tb.run(CLIENT, "iw", "ath0", 0x89F6, "1122", 100)
    out = fields(p.stdout)
    assert out["ret"] == "0" and out["length"] == "12", p.report()
    assert bytes.fromhex(out["buf"]) == b"station-list" + bytes(88)
    req = tb.sim.requests(kind="ioctl")[0]
    assert req.code == 0x89F6 and req.length == 100 and len(req.raw) == 32


def test_nested_record_read_and_written_by_address(tb):
    # A record whose first 8 bytes hold the address of another buffer, the way
    # pointer requests name their counter buffers.
    def pointer_request(call):
        inner = struct.unpack_from("=Q" if call.ptr_size == 8 else "=I", call.data)[0]
        call.write(inner, b"counters")
        assert call.read(call.ptr, 4) == call.data[:4]
        call.set_length(call.length)

    tb.sim.on_ioctl(0x89F0, pointer_request)
    # The client's buffer names itself, so the handler writes into it.
    p = tb.run(CLIENT, "iwself", "ath0", 0x89F0, 64)
    out = fields(p.stdout)
    assert out["ret"] == "0", p.report()
    assert bytes.fromhex(out["buf"])[:8] == b"counters"


@pytest.mark.parametrize("answer,expect_ret,expect_errno,expect_value", [
    ("value", "0", "0", "1005"),
    ("fail", "-1", str(errno.EOPNOTSUPP), "5"),
])
def test_inline_request_answers(tb, answer, expect_ret, expect_errno, expect_value):
    def getparam(call):
        if answer == "fail":
            call.fail(errno.EOPNOTSUPP)
        else:
            call.set_int(call.int_at(0) + 1000)

    tb.sim.on_ioctl(0x8BE1, getparam)
    out = fields(tb.run(CLIENT, "iwint", "ath0", 0x8BE1, 5).stdout)
    assert (out["ret"], out["errno"], out["value"]) == (expect_ret, expect_errno, expect_value)


def test_unhandled_requests_get_the_kernels_answer(tb):
    tb.netns.add_ifb("eth1")
    under = fields(tb.run(CLIENT, "iwint", "eth1", 0x8B01, 0).stdout)
    bare = tb.program(CLIENT, "iwint", "eth1", 0x8B01, 0, preload=False)
    bare.run()
    real = fields(bare.stdout)
    assert under["ret"] == real["ret"] == "-1"
    assert under["errno"] == real["errno"]
    assert tb.sim.requests(kind="ioctl")[0].passed


def test_handler_errors_fail_the_request_and_are_reported(tb):
    def broken(call):
        raise ValueError("bad handler")

    tb.sim.on_ioctl(0x8BE1, broken)
    out = fields(tb.run(CLIENT, "iwint", "ath0", 0x8BE1, 5).stdout)
    assert out["ret"] == "-1" and out["errno"] == str(errno.EIO)
    assert "bad handler" in tb.sim.errors[0]
    tb.sim.errors.clear()  # seen here; the fixture would fail the test otherwise
