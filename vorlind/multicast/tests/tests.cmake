# Unit tests of vorlind/multicast (paths relative to vorlind/). They link the
# daemon's own objects; none needs root, a namespace or the simulator.

# Byte-exact records, their text forms, the switch and WLAN updaters: also run
# on the target.
add_unit_tests(vorlind_tests LABELS target
  SOURCES multicast/tests/mcTables_test.cpp multicast/tests/mcShow_test.cpp
          multicast/tests/mcctl_test.cpp multicast/tests/switchWrapper_test.cpp
          multicast/tests/mcWlan_test.cpp)

# The daemon against the testbed's snooper and switch driver.
add_pytest(vorlind_mc_snooper ${CMAKE_CURRENT_SOURCE_DIR}/multicast/tests/test_mc_snooper.py)
