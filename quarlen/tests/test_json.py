"""quarlen -j: the same selection as the text, as one JSON document that
Python's json and jq both read, every number equal to the text's."""
import json
import re
import subprocess

import pytest

from test_golden import CASES
from testbed.peers.ap_driver import AccessPoint, Radio, Station, Vap

LINE = re.compile(r"^(?P<label>.*?)\s*(?: = |: )(?P<value>-?\d+|<DISABLED>|<NO STA>|Unknown)\s*$")
PAIR = re.compile(r"^(?P<label>.*?)\s*(?:- )?tx[:(] ?(?P<tx>\d+)\)? rx[:(] ?(?P<rx>\d+)\)?\s*$")


def key(label):
    """The documented key rule: snake case of the label, "%" as "pct"."""
    words = re.findall(r"[A-Za-z0-9]+|%", label)
    return "_".join("pct" if w == "%" else w.lower() for w in words)


def walk(node, path=()):
    """Every scalar of the document with the keys leading to it."""
    if isinstance(node, dict):
        for k, v in node.items():
            yield from walk(v, path + (k,))
    elif isinstance(node, list):
        for v in node:
            yield from walk(v, path)
    else:
        yield path, node


def text_values(out):
    """(key, value) of every number the text shows, in order of output."""
    vals = []
    for line in out.splitlines():
        m = PAIR.match(line)
        if m:
            vals += [(key(m["label"]), ("tx", int(m["tx"]))), (key(m["label"]), ("rx", int(m["rx"])))]
            continue
        m = LINE.match(line)
        if m:
            v = m["value"]
            vals.append((key(m["label"]), None if not v.lstrip("-").isdigit() else int(v)))
    return vals


def json_values(doc):
    """The same view of the document: leaf key and value, tx/rx pairs kept
    with their parent's key, names and text left out."""
    vals = []
    for path, v in walk(doc):
        if isinstance(v, str) or isinstance(v, bool) or path[-1] in ("group_id",):
            continue
        if path[-1] in ("tx", "rx"):
            vals.append((path[-2], (path[-1], v)))
        else:
            vals.append((path[-1], v))
    return vals


def jq(text, program):
    p = subprocess.run(["jq", "-c", program], input=text, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return p.stdout


def paths(node, path=()):
    """Every path of the document in jq's order (parents first)."""
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for k, v in items:
        yield list(path + (k,))
        yield from paths(v, path + (k,))


def assert_jq_reads(text, doc):
    """jq finds the same tree and the same numbers. jq 1.6 holds numbers as
    doubles, so a 64-bit counter is compared as the double it reads."""
    assert json.loads(jq(text, "[paths]")) == list(paths(doc))
    numbers = [v for _, v in walk(doc) if isinstance(v, int) and not isinstance(v, bool)]
    assert [float(v) for v in json.loads(jq(text, "[.. | numbers]"))] == [float(v) for v in numbers]


@pytest.mark.parametrize("name,cfg,args", CASES, ids=[c[0] for c in CASES])
def test_json_holds_every_number_of_the_text(reference_boxes, name, cfg, args):
    box = reference_boxes(cfg)
    text = box.run(*args)
    js = box.run("-j", *args)
    assert js.returncode == 0 and js.err == "", js.report()
    doc = json.loads(js.out)
    assert js.out.endswith("}\n") and js.out.count("\n") == 1
    assert json_values(doc) == text_values(text.out)
    assert_jq_reads(js.out, doc)


def test_json_tree_follows_the_selection(reference_boxes):
    box = reference_boxes(False)
    doc = json.loads(box.run("-j", "-a", "-R").out)["access_point"]
    text = box.run("-a", "-R").out
    # radios and VAPs in the text's order (the order of the interface listing)
    assert [r["name"] for r in doc["radios"]] == re.findall(r"^Radio Level Stats: (\S+)$", text, re.M)
    radios = {r["name"]: r for r in doc["radios"]}
    assert sorted(v["name"] for v in radios["wifi0"]["vaps"]) == ["ath0", "ath1"]
    ath0 = next(v for v in radios["wifi0"]["vaps"] if v["name"] == "ath0")
    assert [s["mac"] for s in ath0["stations"]] == ["00:10:18:00:00:01", "00:10:18:00:00:02"]
    assert radios["wifi1"]["vaps"][0]["stations"] == []
    assert "radios" not in json.loads(box.run("-j", "-a").out)["access_point"]
    vap = json.loads(box.run("-j", "-v", "-i", "ath2").out)["vap"]
    assert (vap["name"], vap["radio"], "stations" in vap) == ("ath2", "wifi1", False)
    assert vap["average_tx_rate_kbps"] is None
    sta = json.loads(box.run("-j", "-s", "-M", "-m", "00:10:18:00:00:02").out)["station"]
    assert (sta["mac"], sta["vap"], sta["band_width"]) == ("00:10:18:00:00:02", "ath0", None)
    assert sta["mesh"]["hw_mode"] == "IEEE80211_MODE_11AC_VHT80"
    assert sta["mesh"]["256_qam_support"] is True


def test_json_keeps_warnings_and_the_notice_off_standard_output(reference_boxes):
    box = reference_boxes(False)
    for args, note in ((["-R"], "quarlen: No application recognized options. Using defaults"),
                       (["-a", "-m", "00:10:18:00:00:01"], "quarlen: Warning - Ignoring STA MAC address")):
        p = box.run("-j", *args)
        assert p.returncode == 0, p.report()
        assert "access_point" in json.loads(p.out)
        assert p.err.startswith(note), p.report()


def test_json_of_zero_stations_a_radio_that_is_down_and_names_that_need_escaping(make_box):
    odd = 'at"h\\1'
    vaps = [Vap(odd, "06:00:00:00:00:01", 11, parent="wifi0", stations=[Station("00:40:00:00:00:01", 1)]),
            Vap("ath2", "06:00:00:00:00:02", 12, parent="wifi0", stations=[])]
    down = Radio("wifi1", "00:03:7f:00:00:20", 2, running=False)
    box = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, vaps=vaps), down]))
    p = box.run("-j", "-a", "-R")
    assert p.returncode == 0 and p.err == "", p.report()
    doc = json.loads(p.out)["access_point"]
    assert [r["name"] for r in doc["radios"]] == ["wifi0"]
    vaps = {v["name"]: v for v in doc["radios"][0]["vaps"]}
    assert sorted(vaps) == sorted([odd, "ath2"])
    assert [s["vap"] for s in vaps[odd]["stations"]] == [odd]
    assert vaps["ath2"]["stations"] == []
    assert vaps["ath2"]["average_tx_rate_kbps"] is None
    assert_jq_reads(p.out, {"access_point": doc})
    assert odd in json.loads(jq(p.out, "[.access_point.radios[0].vaps[].name]"))
    text = box.run("-a", "-R")
    assert json_values({"a": doc}) == text_values(text.out)


def test_json_of_an_access_point_without_radios(make_box):
    box = make_box(AccessPoint([Radio("wifi0", "00:03:7f:00:00:10", 1, running=False)]))
    for args in (["-a"], ["-a", "-R"]):
        p = box.run("-j", *args)
        assert p.returncode == 0 and p.err == "", p.report()
        assert json.loads(p.out) == {"access_point": {"radios": []}}


# (argv, exit status, the error text): every run with -j that shows no
# statistics still leaves one JSON document on standard output, whatever
# came before -j on the command line.
JSON_ERRORS = [
    (["-j", "-r", "-i", "wifi7"], 1, "Could not find specified radio."),
    (["-j", "-v", "-i", "ath9"], 255, "VAP Interface name invalid."),
    (["-sj", "-m", "00:11:22:33:44:55"], 1, "Could not find specified STA."),
    (["-g", "-j"], 255, "Unrecognized option."),
    (["-j", "-x"], 255, "Unrecognized option."),
    (["-j", "--ifname"], 255, "Unrecognized option."),
    (["-a", "-a", "--json"], 255, "Multiple statistics level arguments detected."),
    (["-j", "-r"], 255, "Radio Interface name not configured."),
    (["-i", "abcdefghijklmnop", "-j"], 255, "main(): 3533 Error creating ifname"),
    (["-j", "-n"], 234, "Invalid tag '-n' for current mode"),
]


@pytest.mark.parametrize("argv,status,error", JSON_ERRORS, ids=[" ".join(c[0]) for c in JSON_ERRORS])
def test_json_run_without_statistics_exits_non_zero_with_an_error_document(reference_boxes, argv, status,
                                                                          error):
    box = reference_boxes(False)
    p = box.run(*argv)
    assert p.returncode == status, p.report()
    assert json.loads(p.out) == {"error": error}, p.report()
    assert p.out.count("\n") == 1 and "Usage" not in p.out
    assert "quarlen: " in p.err, p.report()   # the text mode's message stays on standard error


@pytest.mark.parametrize("argv", [["-j", "-?"], ["-j", "-h"], ["--help", "-j"]])
def test_json_keeps_help_a_request_for_help(reference_boxes, argv):
    p = reference_boxes(False).run(*argv)
    assert p.returncode == 0 and p.err == "", p.report()
    assert p.out.startswith("\nquarlen v0.1: Display Access Point Statistics.\n")
