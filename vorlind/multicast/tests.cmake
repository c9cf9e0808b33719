# Unit tests of vorlind/multicast (paths relative to vorlind/).

# Byte-exact records and their text forms: also run on the target.
add_unit_tests(vorlind_tests LABELS target
  SOURCES multicast/tests/mcTables_test.cpp multicast/tests/mcShow_test.cpp
          multicast/tests/mcctl_test.cpp)

# The daemon against the testbed's snooper and switch driver.
add_pytest(vorlind_mc_snooper ${CMAKE_CURRENT_SOURCE_DIR}/multicast/tests/test_mc_snooper.py)
