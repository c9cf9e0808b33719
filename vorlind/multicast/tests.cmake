# Unit tests of vorlind/multicast (paths relative to vorlind/).

# The daemon's objects as an archive, so each test links only what it uses.
add_library(vorlind_multicast_testlib STATIC $<TARGET_OBJECTS:vorlind_core>)
target_link_libraries(vorlind_multicast_testlib PUBLIC tesselcommon)
target_include_directories(vorlind_multicast_testlib PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/frame
  ${CMAKE_CURRENT_SOURCE_DIR}/interfaces
  ${CMAKE_CURRENT_SOURCE_DIR}/multicast)

function(vorlind_multicast_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vorlind_multicast_testlib GTest::gtest_main)
  apply_sanitizers(${name})
  # Byte-exact records and their text forms: also run on the target.
  gtest_discover_tests(${name} PROPERTIES LABELS target)
endfunction()

vorlind_multicast_test(vorlind_mc_tables_test multicast/tests/mcTables_test.cpp)
vorlind_multicast_test(vorlind_mc_show_test multicast/tests/mcShow_test.cpp)
vorlind_multicast_test(vorlind_mc_channel_test multicast/tests/mcctl_test.cpp)

# The daemon against the testbed's snooper and switch driver.
add_pytest(vorlind_mc_snooper ${CMAKE_CURRENT_SOURCE_DIR}/multicast/tests/test_mc_snooper.py)
