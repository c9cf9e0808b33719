# Unit tests of the switch and WLAN updaters. They link the daemon's own
# objects; nothing in them needs root, a namespace or the simulator.
add_unit_tests(vorlind_tests LABELS target
  SOURCES multicast/tests/switchWrapper_test.cpp multicast/tests/mcWlan_test.cpp)
