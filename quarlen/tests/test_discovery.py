"""Discovery of radios, VAPs and stations on scripted access points: which
interfaces make the tree, where each VAP is attached, how station lists are
fetched and walked, and how failures end or shorten the run."""
import re
import struct

import pytest

from testbed.peers import ap_driver
from testbed.peers.ap_driver import AccessPoint, Radio, Station, Vap
from testbed.peers.fdrecord import inheritable

IOCTL_STA_INFO = 0x89F6
IOCTL_GETPARAM = 0x8BE1


def headings(out, level):
    return re.findall(r"^%s Level Stats: (.*)$" % level, out, re.M)


def stations(n, first=1):
    return [Station("00:20:00:00:%02x:%02x" % (i >> 8, i & 0xFF), i) for i in range(first, first + n)]


def test_radio_up_but_not_running_is_left_out_and_its_vap_is_an_orphan(make_box):
    ap = AccessPoint([
        Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0")]),
        Radio("wifi1", "00:03:7f:00:00:20", 2, running=False),
    ])
    box = make_box(ap)
    p = box.run("-a", "-R")
    assert p.returncode == 0 and p.err == "", p.report()
    assert headings(p.out, "Radio") == ["wifi0"]

    # A VAP whose address and parent file both name the missing radio.
    ap2 = AccessPoint([
        Radio("wifi0", "00:03:7f:00:00:10", 1),
        Radio("wifi1", "00:03:7f:00:00:20", 2, running=False,
              vaps=[Vap("ath5", "02:03:7f:00:00:20", 15, parent="wifi1")]),
    ])
    p = make_box(ap2).run("-a")
    assert p.returncode == 0, p.report()
    assert p.err == "quarlen: Error - Serious: Found orphaned VAP\n", p.report()
    assert p.out == "", p.report()


def test_vap_is_attached_by_address_bytes_one_to_five_or_else_by_parent_file(make_box):
    # ath0's parent file names no radio, but its address matches wifi0 apart
    # from the first byte; ath1 matches nothing by address and goes by its file.
    ap = AccessPoint([
        Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=[Vap("ath0", "fe:03:7f:00:00:10", 11, parent="wifi9")]),
        Radio("wifi1", "00:03:7f:00:00:20", 2, vaps=[Vap("ath1", "06:00:00:00:00:02", 12, parent="wifi1")]),
    ])
    p = make_box(ap).run("-a", "-R")
    assert p.returncode == 0 and p.err == "", p.report()
    assert "VAP Level Stats: ath0 (under radio wifi0)" in p.out
    assert "VAP Level Stats: ath1 (under radio wifi1)" in p.out


def test_parent_file_compares_five_characters_so_wifi10_also_matches_wifi1(make_box):
    ap = AccessPoint([
        Radio("wifi1", "00:03:7f:00:00:10", 1),
        Radio("wifi10", "00:03:7f:00:00:20", 2, vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi10")]),
    ])
    p = make_box(ap).run("-a", "-R")
    assert p.returncode == 0 and p.err == "", p.report()
    first = headings(p.out, "Radio")[0]
    assert sorted(headings(p.out, "Radio")) == ["wifi1", "wifi10"]
    assert "VAP Level Stats: ath0 (under radio %s)" % first in p.out


def test_dot_names_and_non_wlan_entries_are_ignored(make_box):
    # A dot entry with a parent file would end the run (it has no interface
    # behind it) if it were taken for a VAP.
    ap = AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1,
                            vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0")])],
                     extra_entries=[(".ath9", "wifi0"), ("eth0", None), ("wifi0a", None)])
    p = make_box(ap).run("-a", "-R")
    assert p.returncode == 0 and p.err == "", p.report()
    assert headings(p.out, "Radio") == ["wifi0"]
    assert headings(p.out, "VAP") == ["ath0 (under radio wifi0)"]


def test_entry_name_of_sixteen_characters_ends_the_run(make_box):
    ap = AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1)], extra_entries=[("abcdefghijklmnop", None)])
    p = make_box(ap).run("-a")
    assert p.returncode == 0, p.report()
    assert p.err == "quarlen: Error - stats_hierachy_init(): 872 Error creating ifname \n", p.report()
    assert p.out == ""


def test_name_lists_grow_past_four_radios_and_sixty_vaps(make_box):
    radios = []
    vid = 100
    for r in range(6):
        vaps = []
        for v in range(11):
            vaps.append(Vap("ath%d" % vid, "06:00:00:00:%02x:%02x" % (r, v), vid, parent="wifi%d" % r))
            vid += 1
        radios.append(Radio("wifi%d" % r, "00:03:7f:00:%02x:00" % r, r + 1, vaps=vaps))
    p = make_box(AccessPoint(radios)).run("-a", "-R", timeout=60)
    assert p.returncode == 0 and p.err == "", p.report()
    assert sorted(headings(p.out, "Radio")) == ["wifi%d" % r for r in range(6)]
    vaps = headings(p.out, "VAP")
    assert len(vaps) == 66
    for r in radios:
        for v in r.vaps:
            assert "%s (under radio %s)" % (v.name, r.name) in vaps


# (stations, lengths asked, stations listed): a list that leaves no room for
# another whole record is asked again, doubled in whole records, up to the
# most whole records the 16-bit length carries.
STATION_LIST_GROWTH = [
    (49, [31200], 49),
    (50, [31200, 62400], 50),
    (64, [31200, 62400], 64),
    (100, [31200, 62400, 65520], 100),
    (110, [31200, 62400, 65520], 105),
]


@pytest.mark.parametrize("whole_records", [False, True], ids=["every-byte", "whole-records"])
def test_station_list_grows_by_whole_records_in_at_most_three_requests(make_box, whole_records):
    vaps = []
    for i, (n, _, _) in enumerate(STATION_LIST_GROWTH):
        v = Vap("ath%d" % i, "06:00:00:00:00:%02x" % i, 11 + i, parent="wifi0",
                stations=stations(n, 1 + 200 * i))
        v.whole_records = whole_records
        vaps.append(v)
    box = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=vaps)]))
    p = box.run("-a", "-R", timeout=120)
    assert p.returncode == 0 and p.err == "", p.report()
    nodes = headings(p.out, "Node")
    for i, (n, lengths, listed) in enumerate(STATION_LIST_GROWTH):
        asked = [r.length for r in box.ioctls(IOCTL_STA_INFO) if r.ifname == "ath%d" % i]
        assert asked == lengths, "%d stations: %s" % (n, asked)
        macs = [h.split(" ")[0] for h in nodes if h.endswith("(under VAP ath%d)" % i)]
        assert macs == [s.mac for s in vaps[i].stations[:listed]], "%d stations" % n


def info_list(*recs):
    """Station-info records with given length fields, MAC ending in their index."""
    out = b""
    for i, reclen in enumerate(recs, 1):
        r = bytearray(Station("00:30:00:00:00:%02x" % i, i).info())
        struct.pack_into("<H", r, 0, reclen)
        out += bytes(r)
    return out


def test_malformed_station_lists_never_read_past_what_arrived(make_box):
    # (raw list, length the driver reports, MACs expected)
    cases = [
        (info_list(624, 0, 624), None, ["00:30:00:00:00:01", "00:30:00:00:00:02"]),
        (info_list(624, 5000), None, ["00:30:00:00:00:01", "00:30:00:00:00:02"]),
        (info_list(624)[:623], None, []),
        (info_list(624) + b"\x01" * 100, None, ["00:30:00:00:00:01"]),
        # The driver claims more than the buffer holds: only the buffer is walked.
        (info_list(624), 65535, ["00:30:00:00:00:01", "00:00:00:00:00:00"]),
    ]
    vaps = []
    for i, (raw, claim, _) in enumerate(cases):
        v = Vap("ath%d" % i, "06:00:00:00:00:%02x" % i, 11 + i, parent="wifi0")
        v.sta_list_override = raw
        v.sta_info_claim = claim
        vaps.append(v)
    box = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=vaps)]))
    for i, (_, _, macs) in enumerate(cases):
        p = box.run("-v", "-i", "ath%d" % i, "-R")
        assert p.returncode == 0, p.report()
        got = [h.split(" ")[0] for h in headings(p.out, "Node")]
        assert got == macs, "case %d:\n%s" % (i, p.report())


def test_failed_station_list_request_keeps_what_was_built(make_box):
    # VAPs are taken in listing order; the one whose list fails and all after
    # it are missing, the run still prints the rest.
    good = Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0", stations=stations(1))
    bad = Vap("ath1", "06:00:00:00:00:02", 12, parent="wifi0", stations=stations(1, 2))
    bad.fail_sta_info = True
    p = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=[good, bad])])).run("-a", "-R")
    assert p.returncode == 0, p.report()
    assert p.err == "IEEE80211_IOCTL_STA_INFO: Invalid argument\n", p.report()
    listed = headings(p.out, "VAP")
    assert "ath1 (under radio wifi0)" not in listed
    assert headings(p.out, "Radio") == ["wifi0"]


def test_failed_parameter_query_in_ioctl_mode_ends_the_process(make_box):
    vap = Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0")
    vap.fail_params = True
    p = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=[vap])])).run("-a")
    assert p.returncode == 1, p.report()
    assert p.err == "quarlen: unable to send comamnd\n", p.report()


def test_radio_parameters_are_asked_with_0x1000_added_in_both_modes(make_box):
    radio = Radio("wifi0", "00:03:7f:00:00:10", 1, kind=1,
                  vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0", stations=stations(1))])
    box = make_box(AccessPoint([radio]))
    assert box.run("-a", "-R").returncode == 0
    asked = {(r.ifname, struct.unpack_from("=i", r.u)[0]) for r in box.ioctls(IOCTL_GETPARAM)}
    assert ("wifi0", 0x1000 + 89) in asked and ("wifi0", 0x1000 + 114) in asked
    assert ("ath0", 616) not in asked   # the list mode is asked only of vendor commands

    cfg = make_box(AccessPoint([radio], cfg80211=True))
    assert cfg.run("-a", "-R").returncode == 0
    vendor = {(ifn, cmd) for op, sel, cmd, ifn, _ in cfg.ap.vendor_log if op == ap_driver.OP_GETPARAM}
    assert ("wifi0", 4185) in vendor and ("wifi0", 0x1000 + 114) in vendor and ("ath0", 616) in vendor
    assert cfg.ioctls(IOCTL_GETPARAM) == []


def test_mode_probe_looks_at_wifi0_to_wifi2_only(make_box):
    def ap(phys):
        radios = [Radio(n, "00:03:7f:00:00:%02x" % i, i + 1, phy=n in phys)
                  for i, n in enumerate(["wifi0", "wifi1", "wifi3"])]
        return AccessPoint(radios, cfg80211=True)

    only1 = make_box(ap({"wifi1"}))
    p = only1.run("-a")
    assert p.returncode == 0 and p.err == "", p.report()
    assert only1.ap.vendor_log and not only1.ioctls(0x89F0)

    only3 = make_box(ap({"wifi3"}))
    p = only3.run("-n")
    assert p.returncode == 234, p.report()
    p = only3.run("-a")
    assert p.returncode == 0 and p.err == "", p.report()
    assert not only3.ap.vendor_log and only3.ioctls(0x89F0)


def test_cfg80211_station_lists_come_in_whole_chunks(make_box):
    recs = [Station("00:40:00:00:00:%02x" % i, i).info() for i in range(1, 8)]
    cases = [
        # (chunks, list mode, MACs expected)
        ([b"".join(recs[0:4]), b"".join(recs[4:6])], 6, ["00:40:00:00:00:%02x" % i for i in range(1, 7)]),
        ([recs[0][:623]], 6, []),
        ([recs[0], recs[1][:600]], 6, ["00:40:00:00:00:01"]),
        ([recs[0]], 5, []),
    ]
    vaps = []
    for i, (chunks, mode, _) in enumerate(cases):
        v = Vap("ath%d" % i, "06:00:00:00:00:%02x" % i, 11 + i, parent="wifi0", list_mode=mode)
        v.chunks_override = chunks
        vaps.append(v)
    box = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=vaps)], cfg80211=True))
    p = box.run("-a")
    assert p.returncode == 0 and p.err == "", p.report()
    asked = [ifn for op, sel, cmd, ifn, _ in box.ap.vendor_log if cmd == ap_driver.SUB_STA_LIST]
    assert sorted(asked) == ["ath0", "ath1", "ath2"]
    for i, (_, _, macs) in enumerate(cases):
        p = box.run("-v", "-i", "ath%d" % i, "-R")
        got = [h.split(" ")[0] for h in headings(p.out, "Node")]
        assert got == macs, "case %d:\n%s" % (i, p.report())


def test_unreachable_driver_in_cfg80211_mode_reports_and_still_prints(make_box):
    ap = AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1,
                            vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0")])], cfg80211=True)
    box = make_box(ap)
    p = box.run("-a", env={"ZNQ_DRIVER_SOCKET": ""})
    assert p.returncode == 0, p.report()
    assert p.err == ("Couldn't send NL command\n"
                     "quarlen: Error - collect_radiolevel_stats(): 1752 Couldn't send NL command to get radio "
                     "stats \n"), p.report()
    assert p.out.startswith("AP Level Stats:\n\nWLAN Stats:\n")
    p = box.run("-v", "-i", "ath0", env={"ZNQ_DRIVER_SOCKET": ""})
    assert p.err.endswith("quarlen: Error - collect_vaplevel_stats(): 1687 Couldn't send NL command to get vap "
                          "stats \n"), p.report()
    assert "VAP Level Stats" not in p.out


def quarlen_inheritable(box):
    """inheritable() of the quarlen running in the box's namespace."""
    for pid in box.tb.netns.pids():
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "quarlen":
                    return inheritable(pid)
        except FileNotFoundError:
            pass
    raise AssertionError("no quarlen in the namespace")


@pytest.mark.parametrize("config_mode", ["0", "1"], ids=["library-socket", "own-socket"])
@pytest.mark.parametrize("cfg80211", [False, True], ids=["ioctl", "cfg80211"])
def test_descriptors_held_while_asking_the_driver_are_close_on_exec(make_box, cfg80211, config_mode):
    """quarlen starts no program, but what it holds while it asks the driver
    (the driver socket, its own in a configuration mode other than 0, and the
    vendor-command channel) would be inherited by one: each is looked at in
    the middle of every request."""
    radio = Radio("wifi0", "00:03:7f:00:00:10", 1,
                  vaps=[Vap("ath0", "06:00:00:00:00:01", 11, parent="wifi0", stations=stations(1))])
    ap = AccessPoint([radio], cfg80211=cfg80211)
    box = make_box(ap)
    seen = []
    ioctl, vendor = ap._ioctl, ap.vendor

    def ioctl_looking(call):
        seen.append(quarlen_inheritable(box))
        return ioctl(call)

    def vendor_looking(*args):
        seen.append(quarlen_inheritable(box))
        return vendor(*args)
    box.tb.sim.on_ioctl(ap_driver.IOCTL_CODES, ioctl_looking)
    ap.vendor = vendor_looking
    p = box.run("-a", "-R", env={"ZNQ_CONFIG_MODE": config_mode})
    assert p.returncode == 0, p.report()
    assert seen, "no request reached the driver"
    assert [fds for fds in seen if fds] == [], seen[:3]
