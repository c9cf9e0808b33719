"""The init scripts' start_service and service_triggers run for real in a
private filesystem view, under dash with mawk and under busybox ash with
busybox awk, with `uci` printing a configuration and procd's helpers recorded
as procd gathers them: in shell variables, handed over when the function
returns. The hotplug script against a recording init script."""
import os
import pathlib
import re
import shutil

import pytest

from testbed.core.fixtures import *  # noqa: F401,F403

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
FILES = SRC / "packaging" / "openwrt" / "apfirmware" / "files"
ENV = {"PATH": "/tmp/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"}

# (shell argv, awk): awk by its real path, since the view's own /etc hides
# Debian's /etc/alternatives; busybox takes the applet from the name.
TOOLSETS = {
    "dash+mawk": (["dash"], "mawk"),
    "ash+busybox-awk": (["busybox", "ash"], "busybox"),
}

# procd's instance helpers build one message in shell variables; an instance
# opened in a subshell (a pipe into a loop) never reaches procd. The
# validation helpers record what procd would list.
HARNESS = """\
INSTANCES=""
procd_open_instance() { CUR="instance ${1:-}"; }
procd_set_param() { CUR="$CUR|$*"; }
procd_close_instance() { INSTANCES="$INSTANCES$CUR
"; }
procd_add_reload_trigger() { INSTANCES="${INSTANCES}reload $*
"; }
procd_open_validate() { INSTANCES="${INSTANCES}open_validate
"; }
procd_close_validate() { INSTANCES="${INSTANCES}close_validate
"; }
uci_load_validate() { INSTANCES="${INSTANCES}validate $*
"; }
logger() { echo "logger $*" >&2; }
. /etc/init.d/$1
$2
rc=$?
printf '%s' "$INSTANCES"
exit $rc
"""


@pytest.fixture(params=sorted(TOOLSETS))
def toolset(request):
    shell, awk = TOOLSETS[request.param]
    return [shutil.which(shell[0])] + shell[1:], os.path.realpath(shutil.which(awk))


def uci_stub(text):
    return "#!/bin/sh\n[ \"$1 $2\" = \"-q show\" ] || exit 1\ncat <<'EOT'\n%sEOT\n" % text


def tools(tb, uci_text, toolset):
    """uci printing the configuration, the toolset's awk, and the conversion
    run by the toolset's shell, as /bin/sh would run it on the box."""
    shell, awk = toolset
    script = (FILES / "uci2conf").read_text().split("\n", 1)[1]
    tb.view.file("/usr/libexec/apfirmware-uci2conf", "#!%s\n%s" % (" ".join(shell), script), 0o755)
    tb.view.file("/tmp/bin/uci", uci_stub(uci_text), 0o755)
    tb.view.symlink("/tmp/bin/awk", awk)


def box(tb, tmp_path, name, uci_text, toolset):
    etc = tmp_path / "etc"
    (etc / "init.d").mkdir(parents=True)
    (etc / "init.d" / name).write_text((FILES / (name + ".init")).read_text())
    var = tmp_path / "var"
    var.mkdir()
    tb.view.bind(etc, "/etc")
    tb.view.bind(var, "/var")
    tools(tb, uci_text, toolset)
    tb.view.file("/tmp/harness.sh", HARNESS)
    return etc, var


def run(tb, toolset, name, function="start_service"):
    shell, _ = toolset
    return tb.run(*shell, "/tmp/harness.sh", name, function, env=ENV)


WLAN = """\
pellwick.{0}=interface
pellwick.{0}.primary_server='10.0.0.1'
pellwick.{0}.primary_secret='a secret'
pellwick.{0}.primary_password='pw'
"""


def files_in(d):
    return sorted(os.listdir(d)) if d.exists() else []


def test_pellwick_writes_one_file_per_interface_in_ram_for_root_only(tb, tmp_path, toolset):
    tb.netns.add_ifb("wlan0")
    tb.netns.add_ifb("wlan1")
    text = (WLAN.format("wlan0") + "pellwick.wlan0.lowercase_mac='1'\n"
            + WLAN.format("wlan1").replace("10.0.0.1", "10.0.0.2") + WLAN.format("wlan9"))
    etc, var = box(tb, tmp_path, "pellwick", text, toolset)
    # Left from an interface no longer served: its secrets go.
    (var / "etc").mkdir()
    (var / "etc" / "pellwick-wlan5.conf").write_text("radius_primary_secret old\n")
    p = run(tb, toolset, "pellwick")
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "instance wlan0|command /usr/sbin/pellwick -n -c /var/etc/pellwick-wlan0.conf wlan0|respawn"
        "|netdev wlan0|file /var/etc/pellwick-wlan0.conf|stdout 1|stderr 1",
        "instance wlan1|command /usr/sbin/pellwick -c /var/etc/pellwick-wlan1.conf wlan1|respawn"
        "|netdev wlan1|file /var/etc/pellwick-wlan1.conf|stdout 1|stderr 1"]
    assert "logger -t pellwick wlan9 is not there yet" in p.stderr
    assert files_in(var / "etc") == ["pellwick-wlan0.conf", "pellwick-wlan1.conf"]
    for ifname, server in (("wlan0", "10.0.0.1"), ("wlan1", "10.0.0.2")):
        conf = var / "etc" / ("pellwick-%s.conf" % ifname)
        assert conf.stat().st_mode & 0o777 == 0o600
        assert "radius_primary_server %s\nradius_primary_secret a secret\n" % server in conf.read_text()
    assert files_in(etc) == ["init.d"]   # nothing on the flash


def test_pellwick_keeps_its_files_and_starts_nothing_on_a_bad_configuration(tb, tmp_path, toolset):
    tb.netns.add_ifb("wlan0")
    tb.netns.add_ifb("wlan1")
    text = WLAN.format("wlan0") + WLAN.format("wlan1") + "pellwick.wlan1.primary_port='70000'\n"
    _, var = box(tb, tmp_path, "pellwick", text, toolset)
    (var / "etc").mkdir()
    (var / "etc" / "pellwick-wlan0.conf").write_text("radius_primary_server 10.9.9.9\n")
    p = run(tb, toolset, "pellwick")
    assert p.returncode == 1
    assert p.stdout == ""
    assert "wlan1.primary_port must be a port number" in p.stderr
    assert (var / "etc" / "pellwick-wlan0.conf").read_text() == "radius_primary_server 10.9.9.9\n"
    assert files_in(var / "etc") == ["pellwick-wlan0.conf"]


def uci_options(config):
    """{section type: options} of a shipped UCI file, commented-out ones too."""
    found, stype = {}, None
    for line in config.read_text().splitlines():
        m = re.match(r"\s*#?\s*config (\w+)", line)
        if m:
            stype = m[1]
            continue
        m = re.match(r"\s*#?\s*(?:option|list) (\w+) ", line)
        if m and stype:
            found.setdefault(stype, set()).add(m[1])
    return found


@pytest.mark.parametrize("name", ["pellwick", "vorlind"])
def test_service_validation_lists_a_rule_for_every_option_of_the_shipped_config(tb_host, tmp_path, toolset,
                                                                               name):
    box(tb_host, tmp_path, name, "", toolset)
    p = run(tb_host, toolset, name, "service_triggers")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "reload %s" % name
    assert lines[1] == "open_validate" and lines[-1] == "close_validate"
    listed = {}
    for line in lines[2:-1]:
        words = line.split(" ")
        # uci_load_validate PACKAGE TYPE SECTION CALLBACK RULE...: no section
        # and no callback, so procd lists the rules.
        assert words[:2] == ["validate", name] and words[3:5] == ["", ""], line
        assert len(words) > 5 and all(re.fullmatch(r"\w+:[\w(),]+(:\w*)?", w) for w in words[5:]), line
        listed[words[2]] = {w.split(":")[0] for w in words[5:]}
    shipped = uci_options(FILES / (name + ".config"))
    assert shipped
    for stype, options in shipped.items():
        assert options <= listed.get(stype, set()), (stype, options - listed.get(stype, set()))


def test_vorlind_writes_its_profile_and_runs_in_the_foreground_on_it(tb, tmp_path, toolset):
    text = "vorlind.interface=interface\nvorlind.interface.switch_device='eth1' 'eth2'\n"
    _, var = box(tb, tmp_path, "vorlind", text, toolset)
    p = run(tb, toolset, "vorlind")
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "instance |command /usr/sbin/vorlind -d -C /var/etc/vorlind.conf|respawn|stderr 1"
        "|file /var/etc/vorlind.conf"]
    assert "[INTERFACE]\nSwitchDevice = eth1,eth2\n" in (var / "etc" / "vorlind.conf").read_text()
    assert os.listdir(var / "etc") == ["vorlind.conf"]


def test_vorlind_keeps_its_profile_and_starts_nothing_on_a_bad_option(tb, tmp_path, toolset):
    text = "vorlind.interface=interface\nvorlind.interface.switch_lan_vid='abc'\n"
    _, var = box(tb, tmp_path, "vorlind", text, toolset)
    (var / "etc").mkdir()
    (var / "etc" / "vorlind.conf").write_text("[INTERFACE]\nSwitchLanVid = 2\n")
    p = run(tb, toolset, "vorlind")
    assert (p.returncode, p.stdout) == (1, "")
    assert "interface.switch_lan_vid must be a whole number from 1 to 4094" in p.stderr
    assert (var / "etc" / "vorlind.conf").read_text() == "[INTERFACE]\nSwitchLanVid = 2\n"
    assert os.listdir(var / "etc") == ["vorlind.conf"]


@pytest.mark.parametrize("action, interface, reloads", [
    ("add", "wlan9", True),        # a served interface appears late
    ("add", "eth0", False),        # not one pellwick serves
    ("add", "wlan", False),        # a prefix of a served name is not it
    ("remove", "wlan9", False),
])
def test_hotplug_starts_a_late_interface(tb_host, tmp_path, toolset, action, interface, reloads):
    tb = tb_host
    etc = tmp_path / "etc"
    (etc / "init.d").mkdir(parents=True)
    init = etc / "init.d" / "pellwick"
    init.write_text("#!/bin/sh\necho \"$*\" >> /etc/calls\n")
    init.chmod(0o755)
    tb.view.bind(etc, "/etc")
    tools(tb, WLAN.format("wlan9"), toolset)
    tb.view.file("/tmp/hotplug", (FILES / "pellwick.hotplug").read_text())
    p = tb.run(*toolset[0], "-c", ". /tmp/hotplug", env=dict(ENV, ACTION=action, INTERFACE=interface))
    assert p.returncode == 0, p.stderr
    calls = (etc / "calls").read_text().split("\n") if (etc / "calls").exists() else []
    assert [c for c in calls if c] == (["enabled", "reload"] if reloads else
                                       (["enabled"] if action == "add" else []))
