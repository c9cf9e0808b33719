"""The UCI conversion run on texts as `uci show` prints them, against the
files the programs must read."""
import os
import pathlib
import subprocess

import pytest

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
SCRIPT = SRC / "packaging" / "openwrt" / "apfirmware" / "files" / "uci2conf"
PELLWICK_HEAD = "# Written from /etc/config/pellwick by /etc/init.d/pellwick: edit that file instead.\n"
VORLIND_HEAD = "; Written from /etc/config/vorlind by /etc/init.d/vorlind: edit that file instead.\n"


def convert(mode, text):
    return subprocess.run(["sh", str(SCRIPT), mode], input=text, capture_output=True, text=True)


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
        "pellwick.wlan0.acct_interval='600'\npellwick.wlan0.nasid='ap-hall'\n",
        WLAN0_FILE + "radius_dae_client 10.0.0.5\nradius_dae_secret d s\nradius_dae_port 3799\n"
        "radius_acct_server 10.0.0.6\nradius_acct_secret acs\nradius_acct_port 1813\n"
        "radius_acct_interim_interval 600\nradius_nas_identifier ap-hall\n"),
    "empty option is left out": (WLAN0 + "pellwick.wlan0.request_retries=''\n", WLAN0_FILE),
    "flag words": (WLAN0 + "pellwick.wlan0.log_syslog='on'\npellwick.wlan0.log_stdout='no'\n",
                   WLAN0_FILE + "radius_log_syslog 1\nradius_log_stdout 0\n"),
    "vendor attribute actions, after the settings": (
        "pellwick.@vsa[0]=vsa\n"
        "pellwick.@vsa[0].vendor_id='9'\n"
        "pellwick.@vsa[0].attr_type='1'\n"
        "pellwick.@vsa[0].action='logger -t pellwick \"vsa 1\"'\n" + WLAN0,
        WLAN0_FILE + "radius_vsa_start \nradius_vsa_vendor_id 9\nradius_vsa_attr_type 1\n"
        "radius_vsa_attr_action logger -t pellwick \"vsa 1\"\nradius_vsa_end \n"),
    "two interfaces with the same settings": (
        WLAN0 + WLAN0.replace("wlan0", "wlan1"), WLAN0_FILE),
    "disabled interface writes no file": (WLAN0 + "pellwick.wlan0.enabled='0'\n", None),
    "no configuration at all": ("", None),
}


@pytest.mark.parametrize("name", PELLWICK_CASES)
def test_pellwick_file(name):
    text, want = PELLWICK_CASES[name]
    r = convert("pellwick", text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("" if want is None else PELLWICK_HEAD + want)


INSTANCE_CASES = {
    "section name is the interface": (WLAN0, "wlan0 0\n"),
    "ifname option and lower-case MAC": (
        WLAN0 + "pellwick.wlan0.ifname='wlan0-1'\npellwick.wlan0.lowercase_mac='1'\n", "wlan0-1 1\n"),
    "anonymous section with an ifname": (WLAN0.replace("wlan0", "@interface[0]")
                                         + "pellwick.@interface[0].ifname='wlan1'\n", "wlan1 0\n"),
    "disabled sections are not served": (
        WLAN0 + WLAN0.replace("wlan0", "wlan1") + "pellwick.wlan0.enabled='0'\n", "wlan1 0\n"),
    "two interfaces, in order": (WLAN0 + WLAN0.replace("wlan0", "wlan1"), "wlan0 0\nwlan1 0\n"),
}


@pytest.mark.parametrize("name", INSTANCE_CASES)
def test_pellwick_instances(name):
    text, want = INSTANCE_CASES[name]
    r = convert("pellwick-instances", text)
    assert (r.returncode, r.stdout) == (0, want), r.stderr


LONG = "x" * 240
ERROR_CASES = {
    "mandatory password missing": (WLAN0.replace("pellwick.wlan0.primary_password='pw'\n", ""),
                                   "lacks primary_server, primary_secret or primary_password"),
    "not a number": (WLAN0 + "pellwick.wlan0.request_retries='many'\n", "must be a whole number"),
    "flag neither 0 nor 1": (WLAN0 + "pellwick.wlan0.require_message_authenticator='2'\n", "must be 0 or 1"),
    # A line break would start a line of its own, read as a key.
    "secret with a line break": (WLAN0.replace("'s3cret'", "'s3\nradius_log_file /etc/shadow'"),
                                 "holds a line break"),
    # pellwick cuts a longer line and reads the tail as a line of its own.
    "line longer than pellwick reads": (WLAN0.replace("'s3cret'", "'%s'" % LONG), "longer than the 255"),
    "differing settings for two interfaces": (WLAN0 + WLAN0.replace("wlan0", "wlan1").replace("pw", "other"),
                                              "differ in their RADIUS settings"),
    "one interface in two sections": (WLAN0 + WLAN0.replace("wlan0", "w0") + "pellwick.w0.ifname='wlan0'\n",
                                      "served by two sections"),
    "anonymous section without ifname": (WLAN0.replace("wlan0", "@interface[0]"), "needs an ifname"),
    "interface name that is an option": (WLAN0 + "pellwick.wlan0.ifname='-d'\n", "is not an interface name"),
    "misspelt option": (WLAN0 + "pellwick.wlan0.primary_secrt='x'\n", "unknown option wlan0.primary_secrt"),
    "list where one value is taken": (WLAN0 + "pellwick.wlan0.reauth_time='1' '2'\n", "not a list"),
    "incomplete vendor action": ("pellwick.v=vsa\npellwick.v.vendor_id='9'\n" + WLAN0, "vsa section v needs"),
    "unterminated quote": (WLAN0 + "pellwick.wlan0.log_file='/tmp/x\n", "unterminated quote"),
    "not uci show output": ("primary_server 1.2.3.4\n", "line 1 is not uci show output"),
}


@pytest.mark.parametrize("mode", ["pellwick", "pellwick-instances"])
@pytest.mark.parametrize("name", ERROR_CASES)
def test_pellwick_refuses_what_pellwick_could_not_read(name, mode):
    text, message = ERROR_CASES[name]
    r = convert(mode, text)
    assert r.returncode == 1
    assert r.stdout == ""
    assert message in r.stderr


def test_pellwick_never_shows_a_secret_in_its_messages():
    r = convert("pellwick", WLAN0.replace("'s3cret'", "'s3cret\nmore'"))
    assert r.returncode == 1 and "s3cret" not in r.stderr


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
    "missing and empty options take vorlind's defaults": (
        "vorlind.interface=interface\nvorlind.interface.switch_cpu_port=''\n"
        "vorlind.interface.switch_device='eth1'\n",
        "\n[INTERFACE]\nSwitchDevice = eth1\n"),
    # The profile ends a value at ';' and takes a backslash as an escape.
    "quoted values with the profile's special characters": (
        "vorlind.interface=interface\n"
        "vorlind.interface.blocked_interface='a;b' 'c\\d'\n"
        "vorlind.interface.wifi_device='it'\\''s\n[MC]'\n",
        "\n[INTERFACE]\nBlockedInterface = a\\;b,c\\\\d\nWifiDevice = it's\\n[MC]\n"),
    "sections in the profile's order, anonymous ones merged": (
        "vorlind.@mc[0]=mc\nvorlind.@mc[0].x='1'\n"
        "vorlind.@interface[0]=interface\nvorlind.@interface[0].switch_device='eth1'\n"
        "vorlind.@interface[1]=interface\nvorlind.@interface[1].wifi_device='wlan0'\n",
        "\n[INTERFACE]\nSwitchDevice = eth1\nWifiDevice = wlan0\n\n[MC]\nX = 1\n"),
    "no configuration at all": ("", ""),
}


@pytest.mark.parametrize("name", VORLIND_CASES)
def test_vorlind_profile(name):
    text, want = VORLIND_CASES[name]
    r = convert("vorlind", text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == VORLIND_HEAD + want


def test_vorlind_says_which_section_it_ignores():
    r = convert("vorlind", "vorlind.extra=switch\nvorlind.extra.port='1'\n")
    assert r.returncode == 0 and r.stdout == VORLIND_HEAD
    assert "section extra of type switch ignored" in r.stderr


def test_unknown_mode_is_a_usage_error():
    r = convert("obeldiag", "")
    assert r.returncode == 2 and "usage" in r.stderr
