"""Shared pieces of quarlen's end-to-end tests: the box under test (a testbed
with a scripted access point installed) and the reference access point that
the golden output files were reviewed against."""
import os

import pytest

from testbed.core import Testbed, paths
from testbed.peers.ap_driver import AccessPoint, Radio, Station, Vap
from testbed.core.bed import record_dir, show_failure

QUARLEN = paths.build_path("quarlen", "quarlen")
GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


class Box:
    """One access point: namespace, view, simulated driver, and runs of quarlen."""

    def __init__(self, workdir, ap):
        self.ap = ap
        self.tb = Testbed(workdir)
        try:
            self.env = ap.install(self.tb.sim, self.tb.view, self.tb.netns)
        except Exception:
            self.tb.close()
            raise

    def run(self, *args, env=None, timeout=30.0):
        e = dict(self.env)
        e.update(env or {})
        p = self.tb.run(QUARLEN, *args, env=e, timeout=timeout)
        # getopt names the program by the path it was started with
        p.err = p.stderr.replace(QUARLEN, "quarlen")
        p.out = p.stdout
        return p

    def ioctls(self, code=None):
        return [r for r in self.tb.sim.requests(kind="ioctl") if code is None or r.code == code]

    def close(self):
        self.ap.close()
        self.tb.close()


@pytest.fixture
def make_box(request, tmp_path):
    """make_box(ap) -> Box; everything is removed after the test, and a
    failing test keeps the programs' output and the request log."""
    boxes = []
    before = request.session.testsfailed

    def make(ap):
        box = Box(tmp_path / ("box%d" % len(boxes)), ap)
        boxes.append(box)
        return box

    yield make
    failed = request.session.testsfailed > before
    for i, box in enumerate(boxes):
        box.close()
        if failed or box.tb.sim.errors:
            dest = box.tb.save_record(record_dir(request.node.nodeid) + "-%d" % i)
            show_failure(request.config, "%s\n== record kept in %s" % (box.tb.report(), dest))
        box.tb.sim.check()


@pytest.fixture(scope="module")
def reference_boxes(tmp_path_factory):
    """reference_boxes(cfg80211, counters="pattern") -> Box of the reference
    access point, made once per module for each driver mode and fill."""
    made = {}

    def get(cfg80211, counters="pattern"):
        if (cfg80211, counters) not in made:
            made[cfg80211, counters] = Box(tmp_path_factory.mktemp("cfg" if cfg80211 else "ioctl"),
                                           reference_ap(cfg80211, counters))
        return made[cfg80211, counters]

    yield get
    for box in made.values():
        box.close()


def reference_ap(cfg80211, counters="pattern"):
    """Three radios of kinds 0, 1 and 3; four VAPs, one without stations;
    four stations covering the rate fallback, channel widths, capabilities,
    PHY modes and association ids that change the output."""
    s1 = Station("00:10:18:00:00:01", 1, tx_rate=0, rate_idx=4, rates=b"\x82\x84\x8b\x96\x8c\x12\x18\x24",
                 rx_rate=2500, chan_width=4, assoc_id=300, phy_mode=40, ht_cap=0x0080, vht_cap=0,
                 chains=0x21, mesh_chains=0x43, qam256=0)
    s2 = Station("00:10:18:00:00:02", 2, tx_rate=6000, rx_rate=3501, chan_width=7, ht_cap=0x0200,
                 vht_cap=0x0080, phy_mode=19)
    s3 = Station("00:10:18:00:00:03", 3, tx_rate=1300, rx_rate=866, chan_width=1, phy_mode=31,
                 ht_cap=0, vht_cap=0x0400)
    s4 = Station("00:10:18:00:00:04", 4, tx_rate=2400, rx_rate=1200, chan_width=0, phy_mode=8, ht_cap=0,
                 vht_cap=0)
    # ath0 differs from wifi0 only in the first address byte; its parent file
    # names no radio, so only the address can attach it.
    ath0 = Vap("ath0", "02:03:7f:00:00:10", 11, parent="wifi9", stations=[s1, s2])
    ath1 = Vap("ath1", "06:aa:bb:cc:dd:01", 12, parent="wifi0", stations=[s3])
    ath2 = Vap("ath2", "06:aa:bb:cc:dd:02", 21, parent="wifi1", stations=[], util_valid=0, fils=-1,
               summary_has_stations=0)
    ath3 = Vap("ath3", "06:aa:bb:cc:dd:03", 31, parent="wifi2", stations=[s4])
    wifi0 = Radio("wifi0", "00:03:7f:00:00:10", 1, kind=0, vaps=[ath0, ath1], summary_groups=(1, 3))
    wifi1 = Radio("wifi1", "00:03:7f:00:00:20", 2, kind=1, vaps=[ath2], total_per=5, ppdu=0,
                  summary_groups=(0, 0))
    # A radio summary whose divisor word is 0.
    wifi2 = Radio("wifi2", "00:03:7f:00:00:30", 3, kind=3, vaps=[ath3], summary_groups=(1, 1),
                  summary_divisor=0)
    return AccessPoint([wifi0, wifi1, wifi2], cfg80211=cfg80211, counters=counters)
