"""obeldiag end to end: the built service in its filesystem view, driven by
a diag host client over the real transports (UDP as set by DIAG_UDP_PORT,
or the default Unix socket)."""
import json
import os
import pathlib
import random
import stat
import struct

import pytest

from testbed.peers import coresight as cs
from testbed.core import paths
from testbed.peers.fdrecord import inheritable, pipe_holder
from testbed.peers.diag_host import ERR_BAD_COMMAND, ERR_BAD_LENGTH, error_response, request

GOLDEN = pathlib.Path(__file__).parent / "golden"

HEADER = b"seq_start;\nseq_type:mac_event_trace;\nsink:etr_ddr;\n"
TOOL_SCRIPT = b"obel_trace_load_config\nobel_trace_start\nquit\n"

GET_STATUS, SET_SINK, SET_STM, SET_HWEVENT = 0x0100, 0x0101, 0x0103, 0x0104
SET_HWEVENT_REG, GET_TIMESTAMP = 0x0131, 0x0160
CFG_MAC, CFG_UMAC = (0x4200, 0x4201, 0x4202), 0x4203

MIN_LENGTH = {GET_STATUS: 4, SET_SINK: 5, SET_STM: 5, SET_HWEVENT: 5, SET_HWEVENT_REG: 12,
              GET_TIMESTAMP: 4, 0x4200: 405, 0x4201: 405, 0x4202: 405, CFG_UMAC: 285}
CTL_LOW_BYTES = {0x00, 0x01, 0x03, 0x04, 0x31, 0x60}

DEV = cs.DEVICES + "/"


def head(code):
    return struct.pack("<BBH", 75, 90, code)


def answer(code, status):
    return head(code) + bytes([status])


def blocks(count, filled):
    """Register blocks with the given blocks' five words set."""
    data = bytearray(20 * count)
    for index, words in filled.items():
        data[20 * index:20 * index + 20] = struct.pack("<5I", *words)
    return bytes(data)


def mac_payload(mac, filled=None):
    return bytes([mac]) + blocks(20, filled or {})


def umac_payload(filled=None):
    # Byte 4 is unused: the blocks start at offset 5 as in the MAC command.
    return b"\0" + blocks(14, filled or {})


def status_of(svc):
    rsp = svc.command(GET_STATUS)
    assert rsp[:4] == head(GET_STATUS) and len(rsp) == 7
    return tuple(rsp[4:7])   # sink, stm_enabled, hwevent_enabled


def open_error(attr, text="No such file or directory"):
    return ("I:obel open file: %s%s error: %s" % (DEV, attr, text)).encode()


# --- start-up ---------------------------------------------------------------

def test_start_truncates_the_configuration_and_status_is_zero(start_service):
    svc = start_service(config=b"old sequence\n" * 10)
    assert svc.config() == HEADER
    assert svc.command(GET_STATUS) == head(GET_STATUS) + b"\0\0\0"
    assert svc.stdout() == b"" and svc.stderr() == b""


def test_port_comes_from_the_environment(start_service):
    svc = start_service(env={"DIAG_UDP_PORT": "4711"})
    assert svc.command(GET_STATUS) == head(GET_STATUS) + b"\0\0\0"


@pytest.mark.parametrize("port", ["0", "70000", "25x"])
def test_diag_connection_failure_ends_with_255(start_service, port):
    svc = start_service(env={"DIAG_UDP_PORT": port}, ready=False)
    assert svc.exit_status() == 255
    assert svc.stdout() == b"Diag_LSM_Init() failed.\n"
    assert not (svc.wifi / "obel_trace_config.bin").exists()


def test_missing_configuration_folder_ends_with_1(start_service):
    svc = start_service(wifi=False, ready=False)
    assert svc.exit_status() == 1
    assert svc.stderr() == (b"I:obel open file: /data/vendor/wifi/obel_trace_config.bin "
                            b"error: No such file or directory")


NOBODY = 65534
OLD_SCRIPT_PATH = "/tmp/ventuctl_cmds.txt"


def plant_foreign_file(tb):
    os.chown(tb.view.file(OLD_SCRIPT_PATH, b"chmod 4755 /bin/sh\n", 0o666), NOBODY, NOBODY)


def plant_link(tb):
    tb.view.file("/tmp/victim", b"keep me\n", 0o644)
    tb.view.symlink(OLD_SCRIPT_PATH, "/tmp/victim")


def plant_full_directory(tb):
    path = tb.view.dir(OLD_SCRIPT_PATH)
    with open(os.path.join(path, "x"), "wb") as f:
        f.write(b"keep me\n")
    os.chown(path, NOBODY, NOBODY)


# A checkout or build that lives under /tmp stays visible in the view through
# a mount point of the testbed's own, made when the program starts.
TESTBED_OWN = {"bin", "ventuctl.runs"} | {
    os.path.relpath(p, "/tmp").split(os.sep)[0] for p in (paths.SOURCE_DIR, paths.BUILD_DIR)
    if os.path.abspath(p).startswith("/tmp/")}


def tmp_tree(root):
    """Every entry under root with its kind, owner, mode and content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.relpath(path, root).split(os.sep)[0] in TESTBED_OWN:
                continue   # the recording tool, its records and the testbed's own mount points
            st = os.lstat(path)
            content = (os.readlink(path) if stat.S_ISLNK(st.st_mode)
                       else open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None)
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777, content)
    return out


@pytest.mark.parametrize("plant", [plant_foreign_file, plant_link, plant_full_directory],
                         ids=["foreign-file", "link", "non-empty-directory"])
def test_what_another_user_puts_in_tmp_neither_stops_the_start_nor_reaches_the_tool(tb, start_service, plant):
    plant(tb)
    tmp = tb.view.host_path("/tmp")
    before = tmp_tree(tmp)
    svc = start_service()
    assert svc.stderr() == b""
    assert svc.command(CFG_UMAC, umac_payload()) == answer(CFG_UMAC, 0)
    runs = svc.tool_runs()
    assert [(r["cwd"], r["stdin"]) for r in runs] == [("/data/vendor/wifi", TOOL_SCRIPT)]
    # /tmp is left as the user made it.
    assert tmp_tree(tmp) == before


LINK_ERROR = b"I:obel open file: /data/vendor/wifi/obel_trace_config.bin error: Too many levels of symbolic links"


def test_link_at_the_configuration_file_is_not_followed_at_start(tb, start_service):
    victim = pathlib.Path(tb.workdir) / "victim"
    victim.write_bytes(b"keep me\n")
    svc = start_service(config_link=victim, ready=False)
    assert svc.exit_status() == 1
    assert svc.stderr() == LINK_ERROR
    assert victim.read_bytes() == b"keep me\n"


def test_link_put_at_the_configuration_file_later_is_not_followed(tb, service):
    victim = pathlib.Path(tb.workdir) / "victim"
    victim.write_bytes(b"keep me\n")
    path = service.wifi / "obel_trace_config.bin"
    path.unlink()
    path.symlink_to(victim)
    assert service.command(0x4200, mac_payload(1, {0: (1, 1, 1, 1, 1)})) == answer(0x4200, 1)
    assert service.command(CFG_UMAC, umac_payload()) == answer(CFG_UMAC, 1)
    assert service.tool_runs() == []
    assert victim.read_bytes() == b"keep me\n"
    assert service.stderr() == LINK_ERROR * 2


# --- who may send requests --------------------------------------------------

# Run as nobody inside the service's view: tries each transport with
# requests that would switch the STM on, write a configuration and run the
# tool, and prints what each transport said.
AS_NOBODY = r"""
import errno, json, socket, sys
reqs = [bytes.fromhex(h) for h in sys.argv[1:]]
out = {}
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("")
    for r in reqs:
        s.sendto(r, "/var/run/diag.sock")
    out["unix"] = "sent"
except OSError as e:
    out["unix"] = errno.errorcode[e.errno]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.connect(("127.0.0.1", 2500))
try:
    for r in reqs:
        u.send(r)
    u.settimeout(5)
    u.recv(100)
    out["udp"] = "answered"
except ConnectionRefusedError:
    out["udp"] = "refused"
print(json.dumps(out))
"""


def steering_requests():
    return [request(SET_STM, b"\x01"), request(0x4200, mac_payload(1, {0: (1, 2, 3, 4, 5)})),
            request(CFG_UMAC, umac_payload())]


def test_by_default_only_root_reaches_the_service(tb, start_service):
    svc = start_service(unix=True)
    st = os.lstat(svc.socket_node())
    assert stat.S_ISSOCK(st.st_mode) and (st.st_uid, st.st_mode & 0o7777) == (0, 0o600)

    nobody = tb.program("/usr/bin/setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                        "/usr/bin/python3", "-c", AS_NOBODY, *[r.hex() for r in steering_requests()],
                        preload=False)
    assert nobody.run() == 0, nobody.report()
    assert json.loads(nobody.stdout) == {"unix": "EACCES", "udp": "refused"}

    # A root sender claiming to be nobody is refused as well; requests are
    # handled in order, so the status answer comes after them.
    for req in steering_requests():
        svc.client.send_as(req, NOBODY, NOBODY)
    assert status_of(svc) == (0, 0, 0)
    assert svc.client.recv(timeout=0) is None   # nothing answered before the status
    assert svc.coresight.read(cs.STM_ENABLE) == b""
    assert svc.config() == HEADER
    assert svc.tool_runs() == []

    # Root itself is served.
    assert svc.command(SET_STM, b"\x01") == answer(SET_STM, 0)
    assert svc.coresight.read(cs.STM_ENABLE) == b"1"


def test_udp_port_replaces_the_unix_socket(start_service):
    svc = start_service(env={"DIAG_UDP_PORT": "2500"})
    assert svc.command(GET_STATUS) == head(GET_STATUS) + b"\0\0\0"
    assert not os.path.lexists(svc.socket_node())


# --- dispatch ---------------------------------------------------------------

def test_every_length_below_each_minimum_is_refused(service):
    for code, minimum in MIN_LENGTH.items():
        full = head(code) + bytes(i % 251 + 1 for i in range(minimum - 4))
        for n in range(minimum):
            req = full[:n]
            # Below 4 bytes no table can be named, so the library answers.
            err = ERR_BAD_COMMAND if n < 4 else ERR_BAD_LENGTH
            assert service.client.exchange(req) == error_response(err, req), (hex(code), n)
    assert status_of(service) == (0, 0, 0)
    assert service.config() == HEADER
    assert all(v == b"" for attr, v in service.coresight.contents().items() if attr != cs.SWAO_TIMESTAMP)
    assert service.tool_runs() == []


def test_codes_without_a_command_answer_error_19(service):
    unknown_ctl = [c for c in range(0x0100, 0x0161) if c & 0xFF not in CTL_LOW_BYTES]
    outside = [0x0000, 0x00FF, 0x0161, 0x0200, 0x41FF, 0x4204, 0xFFFF]
    assert 0x0102 in unknown_ctl
    for code in unknown_ctl + outside:
        req = head(code) + b"\x01" * 12
        assert service.client.exchange(req) == error_response(ERR_BAD_COMMAND, req), hex(code)
    other_subsystem = request(GET_STATUS, subsys=89)
    assert service.client.exchange(other_subsystem) == error_response(ERR_BAD_COMMAND, other_subsystem)
    assert status_of(service) == (0, 0, 0)


def test_byte_0_is_echoed_and_not_checked(service):
    req = request(SET_STM, b"\x01", cmd=0x00)
    assert service.client.exchange(req) == bytes([0x00]) + head(SET_STM)[1:] + b"\x00"


def test_sink_request_without_payload_changes_nothing(service):
    assert service.command(SET_SINK, b"\x02") == answer(SET_SINK, 0)
    service.coresight.clear()
    req = head(SET_SINK)
    assert service.client.exchange(req) == error_response(ERR_BAD_LENGTH, req)
    assert status_of(service) == (2, 0, 0)
    assert service.coresight.read(cs.TPIU_CURR_SINK) == b""


# --- sinks --------------------------------------------------------------------

SINK_ROWS = {
    0: {cs.ETF_CURR_SINK: b"1"},
    1: {cs.STM_ENABLE: b"0", cs.ETR_OUT_MODE: b"mem"},
    2: {cs.TPIU_CURR_SINK: b"1", cs.TPIU_OUT_MODE: b"mictor"},
    3: {cs.STM_ENABLE: b"0", cs.ETR_OUT_MODE: b"usb"},
    4: {cs.STM_ENABLE: b"0", cs.ETR_OUT_MODE: b"zephmem_stream"},
    6: {cs.TPIU_CURR_SINK: b"1", cs.TPIU_OUT_MODE: b"sdc"},
}


def test_each_sink_writes_its_row_and_only_it(service):
    for sink, writes in SINK_ROWS.items():
        service.coresight.clear()
        assert service.command(SET_SINK, bytes([sink])) == answer(SET_SINK, 0), sink
        written = {a: v for a, v in service.coresight.contents().items() if v}
        written.pop(cs.SWAO_TIMESTAMP, None)
        assert written == writes, sink
        assert status_of(service)[0] == sink


@pytest.mark.parametrize("sink", [5, 7, 255])
def test_sink_outside_the_table_fails_and_resets_the_sink(service, sink):
    assert service.command(SET_SINK, b"\x03") == answer(SET_SINK, 0)
    service.coresight.clear()
    assert service.command(SET_SINK, bytes([sink])) == answer(SET_SINK, 1)
    assert status_of(service)[0] == 0
    assert not any(v for a, v in service.coresight.contents().items() if a != cs.SWAO_TIMESTAMP)


def test_sink_0_falls_back_to_enable_sink(start_service):
    svc = start_service({cs.ETF_CURR_SINK: cs.MISSING})
    assert svc.command(SET_SINK, b"\x00") == answer(SET_SINK, 0)
    assert svc.coresight.read(cs.ETF_ENABLE_SINK) == b"1"
    assert svc.stderr() == open_error(cs.ETF_CURR_SINK)


def test_sink_0_fails_when_neither_attribute_takes_it(start_service):
    svc = start_service({cs.ETF_CURR_SINK: cs.MISSING, cs.ETF_ENABLE_SINK: cs.DIRECTORY})
    assert svc.command(SET_SINK, b"\x02") == answer(SET_SINK, 0)
    assert svc.command(SET_SINK, b"\x00") == answer(SET_SINK, 1)
    assert status_of(svc)[0] == 2
    assert svc.stderr() == open_error(cs.ETF_CURR_SINK) + open_error(cs.ETF_ENABLE_SINK, "Is a directory")


def test_sink_1_stops_at_stm_when_it_cannot_be_disabled(start_service):
    # The STM write comes first: without it the ETR is never touched.
    svc = start_service({cs.STM_ENABLE: cs.MISSING})
    assert svc.command(SET_SINK, b"\x01") == answer(SET_SINK, 1)
    assert svc.coresight.read(cs.ETR_OUT_MODE) == b""
    assert status_of(svc)[0] == 0


def test_sink_1_disables_stm_before_switching_the_etr(start_service):
    svc = start_service({cs.ETR_OUT_MODE: cs.FULL})
    assert svc.command(SET_SINK, b"\x01") == answer(SET_SINK, 1)
    assert svc.coresight.read(cs.STM_ENABLE) == b"0"
    assert svc.stderr() == ("I:obel write file: %s%s error: No space left on device"
                            % (DEV, cs.ETR_OUT_MODE)).encode()


def test_sink_text_is_appended_without_newline(start_service):
    svc = start_service({cs.TPIU_OUT_MODE: "etb"})
    assert svc.command(SET_SINK, b"\x06") == answer(SET_SINK, 0)
    assert svc.coresight.read(cs.TPIU_OUT_MODE) == b"etbsdc"


# --- STM and hardware events ------------------------------------------------

@pytest.mark.parametrize("payload,char,flag", [(2, b"1", 1), (1, b"1", 1), (0, b"0", 0)])
def test_stm_writes_one_character(service, payload, char, flag):
    assert service.command(SET_STM, bytes([payload])) == answer(SET_STM, 0)
    assert service.coresight.read(cs.STM_ENABLE) == char
    assert service.coresight.read(cs.STM_ENABLE_SOURCE) == b""
    assert status_of(service)[1] == flag


def test_stm_falls_back_to_enable_source(start_service):
    svc = start_service({cs.STM_ENABLE: cs.MISSING})
    assert svc.command(SET_STM, b"\x05") == answer(SET_STM, 0)
    assert svc.coresight.read(cs.STM_ENABLE_SOURCE) == b"1"
    assert status_of(svc)[1] == 1


def test_stm_fails_without_both_attributes(start_service):
    svc = start_service({cs.STM_ENABLE: cs.MISSING, cs.STM_ENABLE_SOURCE: cs.MISSING})
    assert svc.command(SET_STM, b"\x01") == answer(SET_STM, 1)
    assert status_of(svc)[1] == 0


@pytest.mark.parametrize("on,char", [(1, b"1"), (0, b"0")])
def test_hardware_events_switch_both_attributes(service, on, char):
    assert service.command(SET_HWEVENT, bytes([on])) == answer(SET_HWEVENT, 0)
    assert service.coresight.read(cs.HWEVENT_ENABLE) == char
    assert service.coresight.read(cs.STM_HWEVENT_ENABLE) == char
    assert status_of(service)[2] == on


def test_hardware_event_flag_is_set_even_when_a_write_fails(start_service):
    svc = start_service({cs.STM_HWEVENT_ENABLE: cs.MISSING})
    assert svc.command(SET_HWEVENT, b"\x07") == answer(SET_HWEVENT, 1)
    # Stopped at the second write: the source was reset but never enabled.
    assert svc.coresight.read(cs.HWEVENT_ENABLE) == b"0"
    assert status_of(svc) == (0, 0, 1)


@pytest.mark.parametrize("address,value,text", [
    (16, 255, b"10 ff"),
    (0xFFFFFFFF, 0, b"ffffffff 0"),
    (0x1000ABCD, 0x80000000, b"1000abcd 80000000"),
])
def test_hardware_event_register_text(service, address, value, text):
    assert service.command(SET_HWEVENT_REG, struct.pack("<II", address, value)) == answer(SET_HWEVENT_REG, 0)
    assert service.coresight.read(cs.HWEVENT_SETREG) == text


@pytest.mark.parametrize("kind,message", [
    (cs.MISSING, "I:obel open file: %s error: No such file or directory"),
    (cs.FULL, "I:obel write file: %s error: No space left on device"),
])
def test_hardware_event_register_write_failures(start_service, kind, message):
    svc = start_service({cs.HWEVENT_SETREG: kind})
    assert svc.command(SET_HWEVENT_REG, struct.pack("<II", 1, 2)) == answer(SET_HWEVENT_REG, 1)
    assert svc.stderr() == (message % (DEV + cs.HWEVENT_SETREG)).encode()


# --- timestamp --------------------------------------------------------------

def test_timestamp_response(start_service):
    svc = start_service({cs.SWAO_TIMESTAMP: "123456789012\n"})
    first = svc.command(GET_TIMESTAMP)
    second = svc.command(GET_TIMESTAMP)
    for rsp in (first, second):
        assert len(rsp) == 40 and rsp[:4] == head(GET_TIMESTAMP)
        status, ts, count, f1, f2 = struct.unpack("<IqQQQ", rsp[4:])
        assert (status, ts, f1, f2) == (0, 123456789012, 19200000, 19200000)
        assert count > 0
    assert struct.unpack("<Q", second[16:24])[0] >= struct.unpack("<Q", first[16:24])[0]


@pytest.mark.parametrize("kind,message", [
    (cs.MISSING, b"I:obel open file: %s error: No such file or directory"),
    (cs.DIRECTORY, b"I:obel read file: %s error: Is a directory"),
])
def test_timestamp_failure_answers_1_and_zeros(start_service, kind, message):
    svc = start_service({cs.SWAO_TIMESTAMP: kind})
    assert svc.command(GET_TIMESTAMP) == head(GET_TIMESTAMP) + b"\x01" + bytes(35)
    assert svc.stderr() == message % (DEV + cs.SWAO_TIMESTAMP).encode()


# --- configuration file and the tool ----------------------------------------

def test_two_mac_and_two_umac_commands_build_the_golden_file(service):
    mac0 = mac_payload(0, {0: (1, 2, 3, 4, 5), 7: (0xFFFFFFFF, 0, 0x10, 0xABCDEF, 1),
                           12: (0, 0x11, 0x22, 0x33, 0x44), 19: (0x80000000, 0x7FFFFFFF, 0, 0, 9)})
    mac1 = mac_payload(1, {1: (0x100, 0x200, 0x300, 0x400, 0x500), 15: (0xA, 0xB, 0xC, 0xD, 0xE)})
    umac = umac_payload({0: (1, 0, 0, 0, 0), 5: (0, 1, 1, 1, 1),
                         8: (0xDEADBEEF, 0xCAFE, 0xF00D, 0, 0x1234), 13: (3, 3, 3, 3, 3)})
    assert service.command(0x4200, mac0) == answer(0x4200, 0)
    # The code does not name the MAC: byte 4 does.
    assert service.command(0x4202, mac1) == answer(0x4202, 0)
    assert service.tool_runs() == []
    # The tool fails; the answer does not depend on it.
    assert service.command(CFG_UMAC, umac) == answer(CFG_UMAC, 0)
    assert service.command(CFG_UMAC, umac_payload()) == answer(CFG_UMAC, 0)

    golden = (GOLDEN / "two_mac_two_umac.txt").read_bytes()
    assert service.config() == golden
    runs = service.tool_runs()
    assert [r["cwd"] for r in runs] == ["/data/vendor/wifi"] * 2
    assert [r["stdin"] for r in runs] == [TOOL_SCRIPT] * 2
    # Each run saw the file complete up to its own trailer.
    first_end = golden.index(b"seq_end;\n") + len(b"seq_end;\n")
    assert runs[0]["config"] == golden[:first_end]
    assert runs[1]["config"] == golden


@pytest.mark.parametrize("unix", [False, True], ids=["udp", "unix"])
def test_the_tool_gets_its_script_and_standard_streams_only(start_service, unix):
    """The diag library's socket of either transport and a descriptor the
    service inherited without close-on-exec stay behind; the tool's standard
    input is the script's pipe."""
    held, release = pipe_holder()
    try:
        svc = start_service(unix=unix, pass_fds=(held,))
    finally:
        release()
    assert svc.command(CFG_UMAC, umac_payload()) == answer(CFG_UMAC, 0)
    runs = svc.tool_runs()
    assert [r["stdin"] for r in runs] == [TOOL_SCRIPT]
    assert set(runs[0]["fds"]) == {0, 1, 2}, runs
    assert runs[0]["fds"][0].startswith("pipe:"), runs
    own = inheritable(svc.prog.pid)
    assert set(own) == {held}, own


@pytest.mark.parametrize("code", CFG_MAC)
def test_mac_command_takes_exactly_405_bytes_and_ignores_more(service, code):
    payload = mac_payload(9, {3: (0xF, 0, 0, 0, 0)})
    assert len(payload) + 4 == 405
    assert service.command(code, payload) == answer(code, 0)
    assert service.command(code, payload + b"\xff" * 600) == answer(code, 0)
    group = b"subsys_cfg_start:mac9;\ntxdma:0xf, 0x0, 0x0, 0x0, 0x0;\nsubsys_cfg_end:mac9;\n"
    assert service.config() == HEADER + group * 2


def test_removed_configuration_file_is_created_again_by_the_next_block(service):
    path = service.wifi / "obel_trace_config.bin"
    path.unlink()
    assert service.command(0x4200, mac_payload(2)) == answer(0x4200, 0)
    assert service.config() == b"subsys_cfg_start:mac2;\nsubsys_cfg_end:mac2;\n"
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o7777 == 0o666 & ~umask


def test_configuration_file_that_cannot_be_opened_aborts_the_command(service):
    path = service.wifi / "obel_trace_config.bin"
    path.unlink()
    path.mkdir()
    assert service.command(0x4201, mac_payload(1)) == answer(0x4201, 1)
    assert service.command(CFG_UMAC, umac_payload({0: (1, 1, 1, 1, 1)})) == answer(CFG_UMAC, 1)
    assert service.tool_runs() == []
    message = b"I:obel open file: /data/vendor/wifi/obel_trace_config.bin error: Is a directory"
    assert service.stderr() == message * 2


# --- bad input from the host ------------------------------------------------

def test_random_requests_are_answered_and_the_service_keeps_running(service):
    rng = random.Random(20261220)
    codes = list(range(0x0100, 0x0161)) + list(range(0x4200, 0x4204)) + [0, 0xFFFF, 0x4204]
    for _ in range(400):
        n = rng.choice([0, 1, 2, 3, 4, 5, 11, 12, 40, 284, 285, 404, 405, 1000])
        body = bytes(rng.getrandbits(8) for _ in range(max(0, n - 4)))
        req = (struct.pack("<BBH", rng.getrandbits(8), rng.choice([90, 90, 90, 0, 255]),
                           rng.choice(codes)) + body)[:n]
        rsp = service.client.exchange(req)
        assert rsp, req.hex()
    assert service.alive()
    assert len(service.command(GET_STATUS)) == 7


def test_largest_datagrams_leave_the_service_running(service):
    # Too big to echo in an error response: no answer, no crash.
    service.client.send(head(0x0102) + bytes(65503))
    assert service.client.recv(timeout=0.5) is None
    big = mac_payload(3) + bytes(60000)
    assert service.command(0x4200, big) == answer(0x4200, 0)
    assert service.alive()
