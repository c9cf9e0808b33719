"""The simulated driver's realistic counter fill, as quarlen shows it: every
percentage within 0..100 and bytes in proportion to packets, at every level
and in both driver modes; the check itself tells such output from nonsense."""
import pytest

from test_golden import CASES
from testbed.peers.ap_driver import AccessPoint, implausible_counters


@pytest.mark.parametrize("name,cfg,args", CASES, ids=[c[0] for c in CASES])
def test_realistic_output_makes_sense(reference_boxes, name, cfg, args):
    box = reference_boxes(cfg, "realistic")
    p = box.run(*args)
    assert p.returncode == 0, p.err
    assert "Level Stats" in p.out
    assert implausible_counters(p.out) == []
    # the same figures at every run
    assert box.run(*args).out == p.out


@pytest.mark.parametrize("cfg", [False, True], ids=["ioctl", "cfg80211"])
def test_pattern_output_is_flagged(reference_boxes, cfg):
    p = reference_boxes(cfg, "pattern").run("-a", "-R")
    assert p.returncode == 0, p.err
    faults = implausible_counters(p.out)
    assert any("Total PER (%)" in f for f in faults), faults


def test_realistic_counts_add_up(reference_boxes):
    """A radio's traffic is its VAPs', a VAP's unicast traffic its stations'."""
    out = reference_boxes(False, "realistic").run("-r", "-i", "wifi0", "-R").out
    blocks = {}
    for line in out.splitlines():
        if "Level Stats" in line:
            cur = blocks.setdefault(line.split(" (")[0], {})
        elif " = " in line:
            label, value = line.split(" = ")
            cur.setdefault(label.strip(), value.strip())
    radio = blocks["Radio Level Stats: wifi0"]
    vaps = [blocks["VAP Level Stats: ath0"], blocks["VAP Level Stats: ath1"]]
    stas = [blocks["Node Level Stats: 00:10:18:00:00:0%d" % i] for i in (1, 2, 3)]
    for label in ("Tx Data Packets", "Tx Data Bytes", "Rx Data Packets", "Rx Data Bytes"):
        assert int(radio[label]) == sum(int(v[label]) for v in vaps), label
    assert int(vaps[0]["Tx Unicast Data Packets"]) == sum(int(s["Tx Data Packets"]) for s in stas[:2])
    for s in stas:
        assert 0 < int(s["Tx Success Data Packets"]) < int(s["Tx Data Packets"])
        assert 0 < int(s["Last Packet Error Rate (PER)"]) < 10
        assert 10 <= int(s["Rx RSSI"]) <= 90 and 10 <= int(s["Rx MGMT RSSI"]) <= 90


BLOCK = "Node Level Stats: 00:10:18:00:00:01 (under VAP ath0)\n"


@pytest.mark.parametrize("text,fault", [
    (BLOCK + "Tx Data Packets = 100\nTx Data Bytes = 150000\nTotal PER (%) = 3\n", None),
    (BLOCK + "Total PER (%)                  = 120\n", "Total PER (%) = 120"),
    (BLOCK + "Percentage of TX pkt in TWT session = 101\n", "Percentage of TX pkt in TWT session = 101"),
    (BLOCK + "Last Packet Error Rate (PER)   = 10104\n", "Last Packet Error Rate (PER) = 10104"),
    (BLOCK + "Tx Data Packets = 100\nTx Data Bytes = 99\n", "Tx Data Bytes = 99 against Tx Data Packets = 100"),
    (BLOCK + "Tx packets for last one second  = 10\nTx bytes for last one second = 5\n",
     "Tx bytes for last one second = 5"),
    # bytes without packets, and bytes far beyond any frame size
    (BLOCK + "Rx Data Packets = 0\nRx Data Bytes = 1500\n", "Rx Data Bytes = 1500"),
    (BLOCK + "Rx Data Packets = 10164\nRx Data Bytes = 1116691496960\n", "Rx Data Bytes = 1116691496960"),
    # a pair is matched within one level's block only
    ("VAP Level Stats: ath0 (under radio wifi0)\nTx Data Packets = 100\n" + BLOCK + "Tx Data Bytes = 50\n", None),
    # texts where a number stands are not values
    (BLOCK + "Throughput (kbps)              = <DISABLED>\nBand Width: Unknown\n", None),
])
def test_check_tells_sense_from_nonsense(text, fault):
    faults = implausible_counters(text)
    if fault is None:
        assert faults == []
    else:
        assert len(faults) == 1 and fault in faults[0], faults


def test_unknown_fill_is_refused():
    with pytest.raises(ValueError):
        AccessPoint([], counters="random")
