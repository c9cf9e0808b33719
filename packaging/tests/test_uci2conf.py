"""The UCI conversion run on texts as `uci show` prints them, against the
files the programs must read: under dash with mawk and with gawk, and under
busybox ash with busybox awk, as on the access point, all in a UTF-8 locale."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
SCRIPT = SRC / "packaging" / "openwrt" / "apfirmware" / "files" / "uci2conf"
PELLWICK_HEAD = "# Written from /etc/config/pellwick by /etc/init.d/pellwick: edit that file instead.\n"
VORLIND_HEAD = "; Written from /etc/config/vorlind by /etc/init.d/vorlind: edit that file instead.\n"


TOOLSETS = {
    "dash+mawk": (["dash"], "mawk"),
    "dash+gawk": (["dash"], "gawk"),
    "ash+busybox-awk": (["busybox", "ash"], "busybox"),
}


@pytest.fixture(scope="module", params=sorted(TOOLSETS))
def tools(request, tmp_path_factory):
    """(shell argv, environment) with the toolset's awk first in PATH; busybox
    takes the applet from the name it is called by."""
    shell, awk = TOOLSETS[request.param]
    bindir = tmp_path_factory.mktemp(request.param)
    found = shutil.which(awk)
    assert found, "%s is missing: scripts/deps.sh test installs it" % awk
    (bindir / "awk").symlink_to(found)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % bindir, LC_ALL="C.UTF-8")
    return [shutil.which(shell[0])] + shell[1:], env


@pytest.fixture
def convert(tools):
    shell, env = tools

    def run(*args, text=""):
        return subprocess.run(shell + [str(SCRIPT)] + list(args), input=text, capture_output=True, text=True,
                              env=env)
    return run


WLAN0 = """\
pellwick.wlan0=interface
pellwick.wlan0.primary_server='192.168.1.10'
pellwick.wlan0.primary_secret='s3cret'
pellwick.wlan0.primary_password='pw'
"""
WLAN0_FILE = ("radius_primary_server 192.168.1.10\n"
              "radius_primary_secret s3cret\n"
              "radius_primary_password pw\n")

PELLWICK_CASES = {
    "well-formed, every setting": (
        "pellwick.wlan0=interface\n"
        "pellwick.wlan0.enabled='1'\n"
        "pellwick.wlan0.primary_server='radius.lan'\n"
        "pellwick.wlan0.primary_port='1812'\n"
        "pellwick.wlan0.primary_secret='a'\n"
        "pellwick.wlan0.primary_password='b'\n"
        "pellwick.wlan0.secondary_server='10.0.0.2'\n"
        "pellwick.wlan0.secondary_port='1645'\n"
        "pellwick.wlan0.secondary_secret='c'\n"
        "pellwick.wlan0.secondary_password='d'\n"
        "pellwick.wlan0.request_timeout='2'\n"
        "pellwick.wlan0.request_retries='3'\n"
        "pellwick.wlan0.reauth_time='600'\n"
        "pellwick.wlan0.retry_time='30'\n"
        "pellwick.wlan0.require_message_authenticator='1'\n"
        "pellwick.wlan0.log_level='7'\n"
        "pellwick.wlan0.log_syslog='1'\n"
        "pellwick.wlan0.log_stdout='0'\n"
        "pellwick.wlan0.log_file='/tmp/pellwick.log'\n",
        "radius_primary_server radius.lan\nradius_primary_port 1812\nradius_primary_secret a\n"
        "radius_primary_password b\nradius_secondary_server 10.0.0.2\nradius_secondary_port 1645\n"
        "radius_secondary_secret c\nradius_secondary_password d\nradius_request_timeout 2\n"
        "radius_request_retries 3\nradius_reauth_time 600\nradius_retry_time 30\n"
        "radius_require_message_authenticator 1\nradius_log_level 7\nradius_log_syslog 1\n"
        "radius_log_stdout 0\nradius_log_file /tmp/pellwick.log\n"),
    # pellwick takes everything after the one space as the value, so a secret
    # keeps its inner, leading and trailing spaces and its quotes.
    "secret with spaces and quotes": (
        "pellwick.wlan0=interface\n"
        "pellwick.wlan0.primary_server='192.168.1.10'\n"
        "pellwick.wlan0.primary_secret='  two  words '\n"
        "pellwick.wlan0.primary_password='it'\\''s = \"x\"'\n",
        "radius_primary_server 192.168.1.10\nradius_primary_secret   two  words \n"
        "radius_primary_password it's = \"x\"\n"),
    "missing options take pellwick's defaults": (WLAN0, WLAN0_FILE),
    "operator services by the wireless configuration's names": (
        WLAN0 + "pellwick.wlan0.dae_client='10.0.0.5'\npellwick.wlan0.dae_secret='d s'\n"
        "pellwick.wlan0.dae_port='3799'\npellwick.wlan0.acct_server='10.0.0.6'\n"
        "pellwick.wlan0.acct_secret='acs'\npellwick.wlan0.acct_port='1813'\n"
        "pellwick.wlan0.acct_interval='600'\npellwick.wlan0.nasid='ap-hall'\n"
        "pellwick.wlan0.dae_require_event_timestamp='yes'\npellwick.wlan0.acct_timeout='5'\n",
        WLAN0_FILE + "radius_dae_client 10.0.0.5\nradius_dae_secret d s\nradius_dae_port 3799\n"
        "radius_dae_require_event_timestamp 1\n"
        "radius_acct_server 10.0.0.6\nradius_acct_secret acs\nradius_acct_port 1813\n"
        "radius_acct_interim_interval 600\nradius_acct_timeout 5\nradius_nas_identifier ap-hall\n"),
    "the rest of pellwick.conf's settings": (
        WLAN0 + "pellwick.wlan0.dae_client='2001:db8::5'\npellwick.wlan0.dae_secret='d'\n"
        "pellwick.wlan0.dae_port='3799'\npellwick.wlan0.dae_require_message_authenticator='yes'\n"
        "pellwick.wlan0.dae_time_window='60'\npellwick.wlan0.station_attributes='1'\n"
        "pellwick.wlan0.session_timeout='on'\npellwick.wlan0.dead_time='30'\n"
        "pellwick.wlan0.station_max='1000000'\n",
        WLAN0_FILE + "radius_dae_client 2001:db8::5\nradius_dae_secret d\nradius_dae_port 3799\n"
        "radius_dae_require_message_authenticator 1\nradius_dae_time_window 60\n"
        "radius_station_attributes 1\nradius_session_timeout 1\nradius_dead_time 30\n"
        "radius_station_max 1000000\n"),
    "empty option is left out": (WLAN0 + "pellwick.wlan0.request_retries=''\n", WLAN0_FILE),
    "flag words": (WLAN0 + "pellwick.wlan0.enabled='yes'\npellwick.wlan0.log_syslog='on'\n"
                   "pellwick.wlan0.log_stdout='disabled'\n",
                   WLAN0_FILE + "radius_log_syslog 1\nradius_log_stdout 0\n"),
    "numbers at the ends of their fields": (
        WLAN0 + "pellwick.wlan0.primary_port='65535'\npellwick.wlan0.secondary_port='1'\n"
        "pellwick.wlan0.request_timeout='32767'\npellwick.wlan0.request_retries='1'\n"
        "pellwick.wlan0.log_level='0'\n",
        "radius_primary_server 192.168.1.10\nradius_primary_port 65535\nradius_primary_secret s3cret\n"
        "radius_primary_password pw\nradius_secondary_port 1\nradius_request_timeout 32767\n"
        "radius_request_retries 1\nradius_log_level 0\n"),
    # 232 bytes of value: the line is 255 bytes with its line end, all pellwick reads.
    "longest line, counted in bytes": (WLAN0.replace("'s3cret'", "'%s'" % ("\u00e9" * 116)),
                                       WLAN0_FILE.replace("s3cret", "\u00e9" * 116)),
    "vendor attribute actions, after the settings": (
        "pellwick.@vsa[0]=vsa\n"
        "pellwick.@vsa[0].vendor_id='9'\n"
        "pellwick.@vsa[0].attr_type='1'\n"
        "pellwick.@vsa[0].action='logger -t pellwick \"vsa 1\"'\n" + WLAN0,
        WLAN0_FILE + "radius_vsa_start \nradius_vsa_vendor_id 9\nradius_vsa_attr_type 1\n"
        "radius_vsa_attr_action logger -t pellwick \"vsa 1\"\nradius_vsa_end \n"),
    "the section of the interface among others": (
        WLAN0.replace("wlan0", "wlan1").replace("'pw'", "'other'") + WLAN0, WLAN0_FILE),
}


@pytest.mark.parametrize("name", PELLWICK_CASES)
def test_pellwick_file(convert, name):
    text, want = PELLWICK_CASES[name]
    r = convert("pellwick", "wlan0", text=text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == PELLWICK_HEAD + want


def test_each_interface_gets_its_own_radius_settings(convert):
    text = WLAN0 + WLAN0.replace("wlan0", "wlan1").replace("192.168.1.10", "10.1.1.1") + (
        "pellwick.wlan1.reauth_time='600'\n")
    wlan0, wlan1 = convert("pellwick", "wlan0", text=text), convert("pellwick", "wlan1", text=text)
    assert (wlan0.returncode, wlan1.returncode) == (0, 0), wlan0.stderr + wlan1.stderr
    assert wlan0.stdout == PELLWICK_HEAD + WLAN0_FILE
    assert wlan1.stdout == PELLWICK_HEAD + WLAN0_FILE.replace("192.168.1.10", "10.1.1.1") + (
        "radius_reauth_time 600\n")


@pytest.mark.parametrize("text", [WLAN0 + "pellwick.wlan0.enabled='0'\n", WLAN0.replace("wlan0", "wlan1"), ""],
                         ids=["disabled", "another interface", "no configuration"])
def test_pellwick_file_of_an_interface_no_section_serves(convert, text):
    r = convert("pellwick", "wlan0", text=text)
    assert (r.returncode, r.stdout) == (1, "")
    assert "no enabled section serves wlan0" in r.stderr


INSTANCE_CASES = {
    "section name is the interface": (WLAN0, "wlan0 0\n"),
    "ifname option and lower-case MAC": (
        WLAN0 + "pellwick.wlan0.ifname='wlan0-1'\npellwick.wlan0.lowercase_mac='1'\n", "wlan0-1 1\n"),
    "anonymous section with an ifname": (WLAN0.replace("wlan0", "@interface[0]")
                                         + "pellwick.@interface[0].ifname='wlan1'\n", "wlan1 0\n"),
    "disabled sections are not served": (
        WLAN0 + WLAN0.replace("wlan0", "wlan1") + "pellwick.wlan0.enabled='0'\n", "wlan1 0\n"),
    "two interfaces, in order, settings apart": (
        WLAN0 + WLAN0.replace("wlan0", "wlan1").replace("'pw'", "'other'"), "wlan0 0\nwlan1 0\n"),
    "no configuration at all": ("", ""),
}


@pytest.mark.parametrize("name", INSTANCE_CASES)
def test_pellwick_instances(convert, name):
    text, want = INSTANCE_CASES[name]
    r = convert("pellwick-instances", text=text)
    assert (r.returncode, r.stdout) == (0, want), r.stderr


LONG = "x" * 240
ERROR_CASES = {
    "port out of range": (WLAN0 + "pellwick.wlan0.primary_port='70000'\n",
                          "wlan0.primary_port must be a port number (1-65535)"),
    "port 0": (WLAN0 + "pellwick.wlan0.secondary_port='0'\n", "wlan0.secondary_port must be a port number"),
    "time beyond its 16-bit field": (WLAN0 + "pellwick.wlan0.reauth_time='86400'\n",
                                     "wlan0.reauth_time must be a whole number from 1 to 32767"),
    "negative count": (WLAN0 + "pellwick.wlan0.request_retries='-5'\n",
                       "wlan0.request_retries must be a whole number from 1 to 32767"),
    "no time to wait": (WLAN0 + "pellwick.wlan0.request_timeout='0'\n", "wlan0.request_timeout must be"),
    "log level beyond the three classes": (WLAN0 + "pellwick.wlan0.log_level='8'\n", "wlan0.log_level must be"),
    # Read as neither on nor off, so the interface went unserved without a word.
    "enabled True": (WLAN0 + "pellwick.wlan0.enabled='True'\n", "wlan0.enabled must be a boolean"),
    "enabled 2": (WLAN0 + "pellwick.wlan0.enabled='2'\n", "wlan0.enabled must be a boolean"),
    "enabled of a disabled-looking section": (WLAN0.replace("wlan0", "wlan1") + "pellwick.wlan1.enabled='No'\n"
                                              + WLAN0, "wlan1.enabled must be a boolean"),
    # 232 bytes that gawk in a UTF-8 locale counts as 116 characters: pellwick
    # would cut the line and read its tail as a second server.
    "line longer than pellwick reads, in bytes": (
        WLAN0.replace("'pw'", "'%sradius_primary_server 10.6.6.6'" % ("\u00e9" * 116)), "longer than the 255 bytes"),
    "vendor id not a number": ("pellwick.v=vsa\npellwick.v.vendor_id='abc'\npellwick.v.attr_type='1'\n"
                               "pellwick.v.action='true'\n" + WLAN0, "v.vendor_id must be a whole number"),
    "vendor type beyond a byte": ("pellwick.v=vsa\npellwick.v.vendor_id='9'\npellwick.v.attr_type='256'\n"
                                  "pellwick.v.action='true'\n" + WLAN0, "v.attr_type must be a whole number from 0"),
    "unknown option of a vsa section": ("pellwick.v=vsa\npellwick.v.vendor='9'\n" + WLAN0, "unknown option v.vendor"),
    "mandatory password missing": (WLAN0.replace("pellwick.wlan0.primary_password='pw'\n", ""),
                                   "lacks primary_server, primary_secret or primary_password"),
    "not a number": (WLAN0 + "pellwick.wlan0.request_retries='many'\n", "must be a whole number"),
    "flag neither 0 nor 1": (WLAN0 + "pellwick.wlan0.require_message_authenticator='2'\n",
                             "wlan0.require_message_authenticator must be a boolean (0 or 1)"),
    # A line break would start a line of its own, read as a key.
    "secret with a line break": (WLAN0.replace("'s3cret'", "'s3\nradius_log_file /etc/shadow'"),
                                 "holds a line break"),
    # pellwick cuts a longer line and reads the tail as a line of its own.
    "line longer than pellwick reads": (WLAN0.replace("'s3cret'", "'%s'" % LONG), "longer than the 255"),
    "one interface in two sections": (WLAN0 + WLAN0.replace("wlan0", "w0") + "pellwick.w0.ifname='wlan0'\n",
                                      "served by two sections"),
    "anonymous section without ifname": (WLAN0.replace("wlan0", "@interface[0]"), "needs an ifname"),
    "interface name that is an option": (WLAN0 + "pellwick.wlan0.ifname='-d'\n", "is not an interface name"),
    "misspelt option": (WLAN0 + "pellwick.wlan0.primary_secrt='x'\n", "unknown option wlan0.primary_secrt"),
    "list where one value is taken": (WLAN0 + "pellwick.wlan0.reauth_time='1' '2'\n", "not a list"),
    "incomplete vendor action": ("pellwick.v=vsa\npellwick.v.vendor_id='9'\n" + WLAN0, "vsa section v needs"),
    "not a whole number": (WLAN0 + "pellwick.wlan0.retry_time='1.5'\n", "wlan0.retry_time must be"),
    "unterminated quote": (WLAN0 + "pellwick.wlan0.log_file='/tmp/x\n", "unterminated quote"),
    "not uci show output": ("primary_server 1.2.3.4\n", "line 1 is not uci show output"),
    # Settings pellwick refuses at start in combination: procd would respawn
    # an instance that stops each time.
    "dae_port alone": (WLAN0 + "pellwick.wlan0.dae_port='3799'\n",
                       "wlan0.dae_port, wlan0.dae_client and wlan0.dae_secret go together; "
                       "missing: wlan0.dae_client wlan0.dae_secret"),
    "dae_client and dae_secret without dae_port": (
        WLAN0 + "pellwick.wlan0.dae_client='10.0.0.5'\npellwick.wlan0.dae_secret='d'\n", "missing: wlan0.dae_port"),
    "dae_client a host name": (WLAN0 + "pellwick.wlan0.dae_port='3799'\npellwick.wlan0.dae_secret='d'\n"
                               "pellwick.wlan0.dae_client='radius.lan'\n",
                               "wlan0.dae_client must be an IPv4 or IPv6 address, not \"radius.lan\""),
    "acct_server without acct_secret": (WLAN0 + "pellwick.wlan0.acct_server='10.0.0.6'\n",
                                        "wlan0.acct_server and wlan0.acct_secret go together; "
                                        "missing: wlan0.acct_secret"),
    "acct_secret without acct_server": (WLAN0 + "pellwick.wlan0.acct_secret='a'\n", "missing: wlan0.acct_server"),
    "interim updates more often than a minute": (WLAN0 + "pellwick.wlan0.acct_interval='30'\n",
                                                  "wlan0.acct_interval must be 0 or at least 60, not \"30\""),
}


@pytest.mark.parametrize("mode", [["pellwick", "wlan0"], ["pellwick-instances"]], ids=["file", "instances"])
@pytest.mark.parametrize("name", ERROR_CASES)
def test_pellwick_refuses_what_pellwick_could_not_read(convert, name, mode):
    text, message = ERROR_CASES[name]
    r = convert(*mode, text=text)
    assert r.returncode == 1
    assert r.stdout == ""
    assert message in r.stderr


DAE = WLAN0 + "pellwick.wlan0.dae_port='3799'\npellwick.wlan0.dae_secret='d'\npellwick.wlan0.dae_client='%s'\n"


# The forms inet_pton takes, which pellwick alone accepts for the client.
@pytest.mark.parametrize("address,ok", [
    ("10.0.0.5", True), ("::1", True), ("::", True), ("2001:db8::5", True), ("[2001:db8::5]", True),
    ("fe80:0:0:0:0:0:0:1", True), ("::ffff:10.0.0.5", True), ("1:2:3:4:5:6:7::", True),
    ("10.0.0.256", False), ("10.0.0", False), ("2001:db8:::5", False), ("1::2::3", False), (":1:2", False),
    ("1:2:3:4:5:6:7:8:9", False), ("12345::1", False), ("1:2:3:4:5:6:7:8::", False), ("[10.0.0.5]", False),
    ("radius.lan", False), ("0x0a.0.0.5", False),
])
def test_dae_client_must_be_an_address(convert, address, ok):
    r = convert("pellwick", "wlan0", text=DAE % address)
    assert (r.returncode == 0) == ok, r.stderr
    if not ok:
        assert "wlan0.dae_client must be an IPv4 or IPv6 address" in r.stderr


@pytest.mark.parametrize("secret", ["s3cret\nmore", "s3cret" + "\u00e9" * 120], ids=["line break", "too long"])
def test_pellwick_never_shows_a_secret_in_its_messages(convert, secret):
    r = convert("pellwick", "wlan0", text=WLAN0.replace("'s3cret'", "'%s'" % secret))
    assert r.returncode == 1 and r.stderr and "s3cret" not in r.stderr


def vsa(name, vendor):
    return ("pellwick.{0}=vsa\npellwick.{0}.vendor_id='{1}'\npellwick.{0}.attr_type='1'\n"
            "pellwick.{0}.action='logger {0}'\n").format(name, vendor)


@pytest.mark.parametrize("vendors,never", [
    ((9, 9), []),
    ((9, 14), ["v1"]),
    ((9, 14, 9), ["v1", "v2"]),   # behind another vendor, even the first one's
])
def test_vsa_sections_pellwick_never_acts_on_are_named(convert, vendors, never):
    text = "".join(vsa("v%d" % i, v) for i, v in enumerate(vendors)) + WLAN0
    r = convert("pellwick-instances", text=text)
    assert (r.returncode, r.stdout) == (0, "wlan0 0\n"), r.stderr
    assert re.findall(r"vsa section (\S+) is never acted on", r.stderr) == never
    assert all("vendor 9 before the first of another vendor" in line for line in r.stderr.splitlines())
    # The file is what the sections say; the listing of instances warns.
    f = convert("pellwick", "wlan0", text=text)
    assert f.returncode == 0 and f.stderr == "" and f.stdout.count("radius_vsa_start") == len(vendors)


VORLIND_CASES = {
    "well-formed, lists as comma lists": (
        "vorlind.interface=interface\n"
        "vorlind.interface.non_snoop_bridge='br-guest'\n"
        "vorlind.interface.wifi_device='wlan0' 'wlan1'\n"
        "vorlind.interface.switch_device='eth1' 'eth2' 'eth3'\n"
        "vorlind.interface.switch_lan_vid='1'\n"
        "vorlind.interface.switch_cpu_port='6'\n"
        "vorlind.interface.switch_device_id='0'\n",
        "\n[INTERFACE]\nNonSnoopBridge = br-guest\nWifiDevice = wlan0,wlan1\nSwitchDevice = eth1,eth2,eth3\n"
        "SwitchLanVid = 1\nSwitchCpuPort = 6\nSwitchDeviceId = 0\n"),
    "numbers at the ends of their ranges": (
        "vorlind.interface=interface\nvorlind.interface.switch_lan_vid='4094'\n"
        "vorlind.interface.switch_cpu_port='31'\nvorlind.interface.switch_device_id='0'\n",
        "\n[INTERFACE]\nSwitchLanVid = 4094\nSwitchCpuPort = 31\nSwitchDeviceId = 0\n"),
    "missing and empty options take vorlind's defaults": (
        "vorlind.interface=interface\nvorlind.interface.switch_cpu_port=''\n"
        "vorlind.interface.switch_device='eth1'\n",
        "\n[INTERFACE]\nSwitchDevice = eth1\n"),
    "anonymous sections merged, empty ones of other modules accepted": (
        "vorlind.@mc[0]=mc\n"
        "vorlind.@interface[0]=interface\nvorlind.@interface[0].switch_device='eth1'\n"
        "vorlind.@interface[1]=interface\nvorlind.@interface[1].wifi_device='wlan0'\n",
        "\n[INTERFACE]\nSwitchDevice = eth1\nWifiDevice = wlan0\n"),
    "no configuration at all": ("", ""),
}


@pytest.mark.parametrize("name", VORLIND_CASES)
def test_vorlind_profile(convert, name):
    text, want = VORLIND_CASES[name]
    r = convert("vorlind", text=text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == VORLIND_HEAD + want


VI = "vorlind.interface=interface\n"
VORLIND_ERRORS = {
    "VLAN id not a number": (VI + "vorlind.interface.switch_lan_vid='abc'\n",
                             "interface.switch_lan_vid must be a whole number from 1 to 4094"),
    "VLAN id 0": (VI + "vorlind.interface.switch_lan_vid='0'\n", "interface.switch_lan_vid must be"),
    "VLAN id 4095": (VI + "vorlind.interface.switch_lan_vid='4095'\n", "interface.switch_lan_vid must be"),
    # Its bit would fall outside the 32-bit port map.
    "CPU port 32": (VI + "vorlind.interface.switch_cpu_port='32'\n", "interface.switch_cpu_port must be"),
    "negative device id": (VI + "vorlind.interface.switch_device_id='-1'\n", "interface.switch_device_id must be"),
    "misspelt option": (VI + "vorlind.interface.switch_devices='eth1'\n", "unknown option interface.switch_devices"),
    "key of a module that reads none": ("vorlind.m=mc\nvorlind.m.x='1'\n", "unknown option m.x"),
    "list where one value is taken": (VI + "vorlind.interface.switch_cpu_port='5' '6'\n", "not a list"),
    # The profile would end the value at ';' or split the name at ','.
    "list item that is no interface name": (VI + "vorlind.interface.blocked_interface='eth1' 'a;b'\n",
                                            "\"a;b\" in interface.blocked_interface is not an interface name"),
    "comma in a name": (VI + "vorlind.interface.wifi_device='wlan0,wlan1'\n", "is not an interface name"),
    # The profile reads the first of two equal keys alone.
    "one key from two sections": ("vorlind.a=interface\nvorlind.a.switch_device='eth1'\n"
                                  "vorlind.b=interface\nvorlind.b.switch_device='eth2'\n",
                                  "b.switch_device repeats a.switch_device"),
}


@pytest.mark.parametrize("name", VORLIND_ERRORS)
def test_vorlind_refuses_what_vorlind_could_not_read(convert, name):
    text, message = VORLIND_ERRORS[name]
    r = convert("vorlind", text=text)
    assert (r.returncode, r.stdout) == (1, "")
    assert message in r.stderr


def test_vorlind_says_which_section_it_ignores(convert):
    r = convert("vorlind", text="vorlind.extra=switch\nvorlind.extra.port='1'\n")
    assert r.returncode == 0 and r.stdout == VORLIND_HEAD
    assert "section extra of type switch ignored" in r.stderr


# A value that breaks each checked type of the rules, and one that passes.
def values_of(kind):
    m = re.fullmatch(r"range\((\d+),(\d+)\)", kind)
    if m:
        lo, hi = int(m[1]), int(m[2])
        return [str(lo - 1), str(hi + 1), "x"], [str(lo), str(hi)]
    return {"bool": (["True", "2"], ["1", "off"]), "port": (["0", "65536", "http"], ["1", "65535"])}.get(
        kind, ([], []))


BASES = {
    # With every option its partners need, so that one option's value alone decides.
    ("pellwick", "interface"): ("pellwick.wlan0.%s='%s'\n", WLAN0 + "pellwick.wlan0.dae_port='3799'\n"
                                "pellwick.wlan0.dae_client='10.0.0.5'\npellwick.wlan0.dae_secret='d'\n"
                                "pellwick.wlan0.acct_server='10.0.0.6'\npellwick.wlan0.acct_secret='a'\n",
                                ["pellwick-instances"]),
    ("pellwick", "vsa"): ("pellwick.v.%s='%s'\n", vsa("v", 9) + WLAN0, ["pellwick-instances"]),
    ("vorlind", "interface"): ("vorlind.interface.%s='%s'\n", VI, ["vorlind"]),
}


@pytest.mark.parametrize("package,stype", sorted(BASES))
def test_conversion_refuses_exactly_what_the_listed_rules_refuse(convert, package, stype):
    """What `ubus call service validate` lists is what start-up refuses: every
    option of the rules is known to the conversion, each value that breaks
    its type is refused naming the option, and the values at its ends pass."""
    r = convert("rules", package, stype)
    assert r.returncode == 0, r.stderr
    rules = [line.split(":") for line in r.stdout.splitlines()]
    assert rules and all(len(rule) in (2, 3) for rule in rules)
    line, base, mode = BASES[package, stype]
    for rule in rules:
        option, kind = rule[0], rule[1]
        bad, good = values_of(kind)
        if kind in ("string", "list(string)"):
            good = ["10.0.0.9"] if option == "dae_client" else ["eth1"]
        for v in bad:
            got = convert(*mode, text=base + line % (option, v))
            assert got.returncode == 1 and "%s must be" % option in got.stderr, (option, v, got.stderr)
        for v in good:
            got = convert(*mode, text=base + line % (option, v))
            assert got.returncode == 0, (option, v, got.stderr)


@pytest.mark.parametrize("args", [["obeldiag"], ["pellwick"], ["vorlind", "x"], ["rules", "pellwick"]])
def test_wrong_arguments_are_a_usage_error(convert, args):
    r = convert(*args)
    assert r.returncode == 2 and "usage" in r.stderr


def test_rules_of_a_type_without_options_are_refused(convert):
    r = convert("rules", "vorlind", "mc")
    assert r.returncode == 1 and "no rules for vorlind.mc" in r.stderr


# pellwick.conf keys whose UCI option has the wireless configuration's name.
UCI_NAMES = {"acct_interim_interval": "acct_interval", "nas_identifier": "nasid"}


def test_every_pellwick_conf_setting_is_reachable_from_uci(convert):
    """Each key of the sample pellwick.conf has its UCI option, with a rule,
    a line in the shipped sample and one in pellwick(8)'s UCI section."""
    keys = set(re.findall(r"^#?radius_(\w+)", (SRC / "packaging" / "pellwick.conf").read_text(), re.M))
    keys -= {k for k in keys if k.startswith("vsa_")}  # the vsa sections
    assert {"primary_server", "dead_time", "station_max"} <= keys
    options = {UCI_NAMES.get(k, k) for k in keys}
    r = convert("rules", "pellwick", "interface")
    assert r.returncode == 0, r.stderr
    ruled = {line.split(":")[0] for line in r.stdout.splitlines()}
    sample = set(re.findall(r"^\s*#?option (\w+) ", (SCRIPT.parent / "pellwick.config").read_text(), re.M))
    man = (SRC / "doc" / "man" / "pellwick.8").read_text()
    uci = man[man.index(".SH UCI"):man.index(".SH", man.index(".SH UCI") + 1)]
    in_man = set(re.findall(r"\w+", uci.replace("\\-", "-")))
    assert sorted(options - ruled) == []
    assert sorted(options - sample) == []
    assert sorted(options - in_man) == []
