"""quarlen's output on the reference access point, compared byte for byte
with golden files that were reviewed by hand. QUARLEN_GOLDEN_UPDATE=1
rewrites the files instead (review the diff before committing it)."""
import os

import pytest

from conftest import GOLDEN_DIR

CASES = [
    # (golden file, cfg80211 mode, arguments)
    ("ioctl-ap", False, ["-a"]),
    ("ioctl-ap-recursive", False, ["-a", "-R"]),
    ("ioctl-radio-kind0", False, ["-r", "-i", "wifi0"]),
    ("ioctl-radio-kind1-recursive", False, ["-r", "-i", "wifi1", "-R"]),
    ("ioctl-radio-kind3", False, ["-r", "-i", "wifi2"]),
    ("ioctl-vap-recursive", False, ["-v", "-i", "ath0", "-R"]),
    ("ioctl-vap-no-stations", False, ["-v", "-i", "ath2", "-R"]),
    ("ioctl-sta", False, ["-s", "-m", "00:10:18:00:00:01"]),
    ("ioctl-sta-mesh", False, ["-s", "-M", "-m", "00:10:18:00:00:02"]),
    ("cfg-ap", True, ["-a"]),
    ("cfg-ap-recursive-mesh", True, ["-a", "-R", "-M"]),
    ("cfg-radio-summary", True, ["-r", "-i", "wifi0"]),
    ("cfg-radio-kind1-summary", True, ["-r", "-i", "wifi1"]),
    ("cfg-radio-kind3-summary", True, ["-r", "-i", "wifi2"]),
    ("cfg-radio-kind0-recursive", True, ["-r", "-i", "wifi0", "-R"]),
    ("cfg-vap-summary", True, ["-v", "-i", "ath0"]),
    ("cfg-vap-no-stations", True, ["-v", "-i", "ath2"]),
    ("cfg-sta", True, ["-s", "-m", "00:10:18:00:00:03"]),
]


@pytest.mark.parametrize("name,cfg,args", CASES, ids=[c[0] for c in CASES])
def test_output_matches_reviewed_golden_file(reference_boxes, name, cfg, args):
    box = reference_boxes(cfg)
    p = box.run(*args)
    assert p.returncode == 0, p.report()
    assert p.err == "", p.report()
    path = os.path.join(GOLDEN_DIR, name + ".txt")
    if os.environ.get("QUARLEN_GOLDEN_UPDATE") == "1":
        with open(path, "w") as f:
            f.write(p.out)
    with open(path) as f:
        expected = f.read()
    assert p.out == expected, "output differs from %s:\n%s" % (path, p.out)
