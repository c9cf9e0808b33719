# Unit tests of vorlind/multicast (paths relative to vorlind/).

# Byte-exact records and their text forms: also run on the target.
add_unit_tests(vorlind_tests LABELS target
  SOURCES multicast/tests/mcTables_test.cpp multicast/tests/mcShow_test.cpp
          multicast/tests/mcctl_test.cpp)

# Benchmark driver of the processing pass (run by bench/vorlind_mcpass.py).
add_executable(vorlind_mcpass ${CMAKE_SOURCE_DIR}/bench/vorlind_mcpass.cpp)
target_link_libraries(vorlind_mcpass PRIVATE vorlind_core tesselcommon)
apply_sanitizers(vorlind_mcpass)

# The daemon against the testbed's snooper and switch driver.
add_pytest(vorlind_mc_snooper ${CMAKE_CURRENT_SOURCE_DIR}/multicast/tests/test_mc_snooper.py)
