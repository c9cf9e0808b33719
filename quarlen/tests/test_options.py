"""quarlen's command line: one table of argument vectors with the expected
standard output, standard error and exit status, run against the reference
access point."""
import pytest

from conftest import Box, reference_ap

HELP = (
    "\nquarlen v0.1: Display Access Point Statistics.\n\nUsage:\n\n"
    "quarlen [Level] [[-i interface_name] | [-m STA_MAC_Address]] [-R]  \n\n"
    "One of four levels can be selected. The levels are as follows (from \nthe top to the bottom of the "
    "hierarchy): \nEntire Access Point, Radio, VAP and STA. \nThe default is Entire Access Point. Information "
    "for sub-levels below \nthe selected level can be displayed by choosing the -R (recursive) \noption (not "
    "applicable for the STA level, where information for a \nsingle STA is displayed). \n\n"
    "LEVELS:\n\n-a or --aplevel\n    Entire Access Point Level (WLAN).\n    No Interface or STA MAC needs to "
    "be provided.\n\n-r or --radiolevel\n    Radio Level.\n    Radio Interface Name needs to be provided.\n\n"
    "-v or --vaplevel\n    VAP Level.\n    VAP Interface Name needs to be provided.\n\n-s or --stalevel\n    "
    "STA Level.\n    STA MAC Address needs to be provided.\n\n"
    "INTERFACE:\n\nIf Radio Level is selected:\n-i wifiX or --ifname=wifiX\n\nIf VAP Level is selected:\n"
    "-i <VAP_name> or --ifname=<VAP_name>\n\n"
    "STA MAC ADDRESS:\n\nRequired if STA Level is selected:\n-m xx:xx:xx:xx:xx:xx or --stamacaddr "
    "xx:xx:xx:xx:xx:xx\n\n"
    "OTHER OPTIONS:\n-R or --recursive\n    Recursive display\n-M Mesh stats\n"
    "-n cfg80211 mode only\n"
    "-j or --json\n    JSON display"
    "\n")

NOTICE = ("quarlen: No application recognized options. Using defaults: AP level, non-recursive.\n"
          "Use -h for help\n\n")
E = "quarlen: Error - "
W = "quarlen: Warning - "
STA = "00:10:18:00:00:01"
AP_BLOCK = "AP Level Stats:\n\nWLAN Stats:\n"
RADIO_BLOCK = "Radio Level Stats: wifi0\n"


def usage(msg):
    return (HELP, E + msg, 255)


# (id, argv, expected stdout: exact text, or ("starts", text) / ("contains", [texts], [absent]),
#  expected stderr, exit status)
CASES = [
    ("no-arguments", [], ("starts", NOTICE + AP_BLOCK), "", 0),
    ("recursive-alone-keeps-notice", ["-R"], ("contains", [NOTICE + AP_BLOCK, RADIO_BLOCK], []), "", 0),
    ("help", ["-h"], HELP, "", 0),
    ("help-long", ["--help"], HELP, "", 0),
    ("question-mark", ["-?"], HELP, "", 0),
    ("unknown-option", ["-x"], HELP, "quarlen: invalid option -- 'x'\n", 0),
    ("ifname-without-value", ["--ifname"], HELP, "quarlen: option '--ifname' requires an argument\n", 0),
    ("i-without-value", ["-i"], HELP, "quarlen: option requires an argument -- 'i'\n", 0),
    ("level-twice", ["-a", "-a"]) + usage("Multiple statistics level arguments detected.\n"),
    ("ap-then-vap", ["-a", "-v"]) + usage("Multiple statistics level arguments detected.\n"),
    ("ap-then-sta", ["-a", "--stalevel"]) + usage("Multiple statistics level arguments detected.\n"),
    ("ap-then-radio", ["-a", "-r"]) + usage("Multiple statistics level argumentsdetected.\n"),
    ("ifname-twice", ["-i", "ath0", "-i", "ath0"]) + usage("Multiple interface name arguments detected.\n"),
    ("mac-twice", ["-m", STA, "--stamacaddr", STA]) + usage("Multiple STA MAC address arguments detected.\n"),
    ("g-rejected", ["-g"]) + usage("Unrecognized option.\n"),
    ("w-rejected", ["-w"]) + usage("Unrecognized option.\n"),
    ("ifname-15-accepted", ["-a", "-i", "abcdefghijklmno"],
     ("starts", W + "Ignoring Interface Name input for AP Level.\n" + AP_BLOCK), "", 0),
    ("ifname-16-too-long", ["-i", "abcdefghijklmnop"], "", E + "main(): 3533 Error creating ifname \n", 255),
    ("mac-17-accepted", ["-a", "-m", "aa:bb:cc:dd:ee:ff"],
     ("starts", W + "Ignoring STA MAC address input for AP Level.\n" + AP_BLOCK), "", 0),
    ("mac-18-too-long", ["-m", "aa:bb:cc:dd:ee:ff0"], "", E + "main(): 3552 Error copying macaddr \n", 255),
    ("ap-both-warnings", ["-a", "-i", "ath0", "-m", STA],
     ("starts", W + "Ignoring Interface Name input for AP Level.\n" + W
      + "Ignoring STA MAC address input for AP Level.\n" + AP_BLOCK), "", 0),
    ("radio-without-ifname", ["-r"]) + usage("Radio Interface name not configured.\n"),
    ("radio-ethernet-name", ["-r", "-i", "eth0"]) + usage("Radio Interface name invalid.\n"),
    ("radio-with-mac-warns", ["-r", "-i", "wifi0", "-m", STA],
     ("starts", W + "Ignoring STA MAC address input for Radio Level.\n" + RADIO_BLOCK), "", 0),
    ("radio-not-in-tree", ["-r", "-i", "wifi7"], "", E + "Could not find specified radio.\n", 0),
    ("vap-without-ifname", ["-v"]) + usage("VAP Interface name not configured.\n"),
    ("vap-without-parent-file", ["-v", "-i", "wifi0"]) + usage("VAP Interface name invalid.\n"),
    # ../class/net/ath0/parent exists, but no interface is called that
    ("vap-name-with-path", ["-v", "-i", "../net/ath0"]) + usage("VAP Interface name invalid.\n"),
    ("vap-with-mac-warns", ["-v", "-i", "ath1", "-m", STA],
     ("starts", W + "Ignoring STA MAC address input for VAP Level.\nVAP Level Stats: ath1 (under radio wifi0)\n"),
     "", 0),
    ("vap-recursive-shows-stations", ["-v", "-i", "ath1", "-R"],
     ("contains", ["Node Level Stats: 00:10:18:00:00:03 (under VAP ath1)\n"], []), "", 0),
    ("sta-without-mac", ["-s"]) + usage("STA MAC address not configured.\n"),
    ("sta-mac-not-valid", ["-s", "-m", "zz:10:18:00:00:01"]) + usage("STA MAC address not valid.\n"),
    ("sta-unknown-mac", ["-s", "-m", "00:11:22:33:44:55"], "", E + "Could not find specified STA.\n", 0),
    ("sta-recursive-warns-shows-once", ["-s", "-m", STA, "-R"],
     ("contains", [W + "Ignoring recursive display configuration for STA level.\nNode Level Stats: " + STA],
      ["Node Level Stats: 00:10:18:00:00:02"]), "", 0),
    ("sta-with-ifname-warns", ["-s", "-i", "ath0", "-m", STA],
     ("starts", W + "Ignoring Interface name input for STA Level.\nNode Level Stats: " + STA), "", 0),
    ("sta-mac-short-groups", ["-s", "-m", "0:10:18:0:0:1"], ("starts", "Node Level Stats: " + STA), "", 0),
    ("n-outside-cfg80211", ["-n"], "", E + "Invalid tag '-n' for current mode\n", 234),
    ("mesh-alone-is-not-recognized", ["-M"], ("starts", NOTICE + AP_BLOCK), "", 0),
]


@pytest.fixture(scope="module")
def ioctl_box(tmp_path_factory):
    box = Box(tmp_path_factory.mktemp("opts"), reference_ap(False))
    yield box
    box.close()


def check(p, out, err, status):
    assert p.returncode == status, p.report()
    assert p.err == err, p.report()
    if isinstance(out, str):
        assert p.out == out, p.report()
    elif out[0] == "starts":
        assert p.out.startswith(out[1]), p.report()
    else:
        for t in out[1]:
            assert t in p.out, p.report()
        for t in out[2]:
            assert t not in p.out, p.report()


@pytest.mark.parametrize("argv,out,err,status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_command_line(ioctl_box, argv, out, err, status):
    check(ioctl_box.run(*argv), out, err, status)


def test_n_in_cfg80211_mode_changes_nothing(make_box):
    box = make_box(reference_ap(True))
    plain = box.run()
    with_n = box.run("-n")
    check(with_n, ("starts", NOTICE + AP_BLOCK), "", 0)
    assert with_n.out == plain.out


def test_own_socket_when_library_mode_asks_for_it(make_box):
    # The library's mode byte non-zero: the tool opens the driver socket itself.
    box = make_box(reference_ap(False))
    own = box.run("-r", "-i", "wifi0", env={"ZNQ_CONFIG_MODE": "1"})
    lib = box.run("-r", "-i", "wifi0")
    check(own, ("starts", RADIO_BLOCK), "", 0)
    assert own.out == lib.out
