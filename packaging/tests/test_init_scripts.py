"""The init scripts' start_service run for real in a private filesystem view,
with `uci` printing a configuration and procd's helpers recorded as procd
gathers them: in shell variables, handed over when start_service returns.
The hotplug script against a recording init script."""
import os
import pathlib
import shutil

import pytest

from testbed.fixtures import *  # noqa: F401,F403

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
FILES = SRC / "packaging" / "openwrt" / "apfirmware" / "files"
ENV = {"PATH": "/tmp/bin:/usr/sbin:/usr/bin:/sbin:/bin"}

# procd's instance helpers build one message in shell variables; an instance
# opened in a subshell (a pipe into a loop) never reaches procd.
HARNESS = """\
INSTANCES=""
procd_open_instance() { CUR="instance ${1:-}"; }
procd_set_param() { CUR="$CUR|$*"; }
procd_close_instance() { INSTANCES="$INSTANCES$CUR
"; }
logger() { echo "logger $*" >&2; }
. /etc/init.d/$1
start_service
rc=$?
printf '%s' "$INSTANCES"
exit $rc
"""


def uci_stub(text):
    return "#!/bin/sh\n[ \"$1 $2\" = \"-q show\" ] || exit 1\ncat <<'EOT'\n%sEOT\n" % text


def tools(tb, uci_text):
    """uci printing the configuration; awk by its real path, since the view's
    own /etc hides Debian's /etc/alternatives."""
    tb.view.file("/usr/libexec/apfirmware-uci2conf", (FILES / "uci2conf").read_text(), 0o755)
    tb.view.file("/tmp/bin/uci", uci_stub(uci_text), 0o755)
    tb.view.symlink("/tmp/bin/awk", os.path.realpath(shutil.which("awk")))


def box(tb, tmp_path, name, uci_text):
    etc = tmp_path / "etc"
    (etc / "init.d").mkdir(parents=True)
    (etc / "init.d" / name).write_text((FILES / (name + ".init")).read_text())
    var = tmp_path / "var"
    var.mkdir()
    tb.view.bind(etc, "/etc")
    tb.view.bind(var, "/var")
    tools(tb, uci_text)
    tb.view.file("/tmp/harness.sh", HARNESS)
    return etc, var


WLAN = """\
pellwick.{0}=interface
pellwick.{0}.primary_server='10.0.0.1'
pellwick.{0}.primary_secret='a secret'
pellwick.{0}.primary_password='pw'
"""


def test_pellwick_writes_its_file_for_root_only_and_starts_the_interfaces_present(tb, tmp_path):
    tb.netns.add_ifb("wlan0")
    text = WLAN.format("wlan0") + "pellwick.wlan0.lowercase_mac='1'\n" + WLAN.format("wlan9")
    etc, _ = box(tb, tmp_path, "pellwick", text)
    p = tb.run("/bin/sh", "/tmp/harness.sh", "pellwick", env=ENV)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "instance wlan0|command /usr/sbin/pellwick -n wlan0|respawn|netdev wlan0|file /etc/pellwick.conf"
        "|stdout 1|stderr 1"]
    assert "logger -t pellwick wlan9 is not there yet" in p.stderr
    conf = etc / "pellwick.conf"
    assert conf.stat().st_mode & 0o777 == 0o600
    assert "radius_primary_secret a secret\n" in conf.read_text()
    assert sorted(os.listdir(etc)) == ["init.d", "pellwick.conf"]


def test_pellwick_keeps_its_file_and_starts_nothing_on_a_bad_configuration(tb, tmp_path):
    tb.netns.add_ifb("wlan0")
    text = WLAN.format("wlan0") + WLAN.format("wlan1").replace("'pw'", "'other'")
    etc, _ = box(tb, tmp_path, "pellwick", text)
    (etc / "pellwick.conf").write_text("radius_primary_server 10.9.9.9\n")
    p = tb.run("/bin/sh", "/tmp/harness.sh", "pellwick", env=ENV)
    assert p.returncode == 1
    assert p.stdout == ""
    assert "differ in their RADIUS settings" in p.stderr
    assert (etc / "pellwick.conf").read_text() == "radius_primary_server 10.9.9.9\n"
    assert sorted(os.listdir(etc)) == ["init.d", "pellwick.conf"]


def test_vorlind_writes_its_profile_and_runs_in_the_foreground_on_it(tb, tmp_path):
    text = "vorlind.interface=interface\nvorlind.interface.switch_device='eth1' 'eth2'\n"
    _, var = box(tb, tmp_path, "vorlind", text)
    p = tb.run("/bin/sh", "/tmp/harness.sh", "vorlind", env=ENV)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "instance |command /usr/sbin/vorlind -d -C /var/etc/vorlind.conf|respawn|stderr 1"
        "|file /var/etc/vorlind.conf"]
    assert "[INTERFACE]\nSwitchDevice = eth1,eth2\n" in (var / "etc" / "vorlind.conf").read_text()
    assert os.listdir(var / "etc") == ["vorlind.conf"]


@pytest.mark.parametrize("action, interface, reloads", [
    ("add", "wlan9", True),        # a served interface appears late
    ("add", "eth0", False),        # not one pellwick serves
    ("add", "wlan", False),        # a prefix of a served name is not it
    ("remove", "wlan9", False),
])
def test_hotplug_starts_a_late_interface(tb_host, tmp_path, action, interface, reloads):
    tb = tb_host
    etc = tmp_path / "etc"
    (etc / "init.d").mkdir(parents=True)
    calls = tmp_path / "calls"
    init = etc / "init.d" / "pellwick"
    init.write_text("#!/bin/sh\necho \"$*\" >> /etc/calls\n")
    init.chmod(0o755)
    tb.view.bind(etc, "/etc")
    tools(tb, WLAN.format("wlan9"))
    tb.view.file("/tmp/hotplug", (FILES / "pellwick.hotplug").read_text())
    p = tb.run("/bin/sh", "-c", ". /tmp/hotplug", env=dict(ENV, ACTION=action, INTERFACE=interface))
    assert p.returncode == 0, p.stderr
    calls = (etc / "calls").read_text().split("\n") if (etc / "calls").exists() else []
    assert [c for c in calls if c] == (["enabled", "reload"] if reloads else
                                       (["enabled"] if action == "add" else []))
