"""First use: the vorlind daemon under the testbed, driven through its shell."""
import struct

from testbed.core import paths
from testbed.core.fixtures import *  # noqa: F401,F403

VORLIND = paths.build_path("vorlind", "vorlind")
SYNC_OFFSET = 1 << 24


def answer_sync(msg):
    """Answers the snooper's synchronous requests (enable, pid registration)
    with success, as the snooper does; everything else gets no answer."""
    msg_type = struct.unpack_from("=H", msg.data, 4)[0]
    if msg_type in (0, 15):
        msg.reply(msg.data[:40] + struct.pack("=I", 0) + msg.data[44:])


def test_vorlind_runs_under_the_testbed_and_answers_md_p(tb):
    tb.netns.add_bridge("br-lan")
    tb.netns.add_ifb("eth1", master="br-lan")
    tb.sim.on_netlink(23, answer_sync)
    prog = tb.start(VORLIND, "-d")
    with tb.shell(10000) as sh:
        assert "QueueThreshold=" in sh.cmd("md p")
    # Its pid registration came byte-exact from the one-shot socket bound to
    # P + 2^24, and its receive socket sits on P itself.
    reg = tb.sim.wait_for(lambda r: r.kind == "send" and r.proto == 23
                          and struct.unpack_from("=H", r.data, 4)[0] == 15)
    assert reg.pid == prog.pid
    assert reg.port_id == prog.pid + SYNC_OFFSET
    assert struct.unpack_from("=IHHII", reg.data) == (56, 15, 0, 0, prog.pid + SYNC_OFFSET)
    assert reg.data[16:32] == bytes(16) and struct.unpack_from("=I", reg.data, 52)[0] == prog.pid
    tb.sim.wait_port(23, prog.pid)
    assert prog.stop() == 0
