# Unit and end-to-end tests of vorlind/interfaces and the netlink reader.

# The daemon's objects as an archive, so each test links only what it uses.
add_library(vorlind_interfaces_testlib STATIC $<TARGET_OBJECTS:vorlind_core>)
target_link_libraries(vorlind_interfaces_testlib PUBLIC tesselcommon apcommon)
target_include_directories(vorlind_interfaces_testlib PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/frame
  ${CMAKE_CURRENT_SOURCE_DIR}/interfaces
  ${CMAKE_CURRENT_SOURCE_DIR}/multicast)

function(vorlind_interfaces_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vorlind_interfaces_testlib GTest::gtest_main)
  apply_sanitizers(${name})
endfunction()

# Byte-exact records and parsers: also run on the target under qemu.
vorlind_interfaces_test(vorlind_strmap_test interfaces/tests/strMap_test.cpp)
gtest_discover_tests(vorlind_strmap_test PROPERTIES LABELS target)
vorlind_interfaces_test(vorlind_interfaces_records_test interfaces/tests/records_test.cpp)
gtest_discover_tests(vorlind_interfaces_records_test PROPERTIES LABELS target)

vorlind_interfaces_test(vorlind_interface_lists_test interfaces/tests/interface_test.cpp)
gtest_discover_tests(vorlind_interface_lists_test)
# Real netlink sockets of this host (no configuration is touched).
vorlind_interfaces_test(vorlind_nlrd_test interfaces/tests/nlrd_test.cpp)
gtest_discover_tests(vorlind_nlrd_test)

# Query driver for the end-to-end tests of the WLAN manager.
add_executable(vorlind_wlan_probe interfaces/tests/wlan_probe.cpp)
target_link_libraries(vorlind_wlan_probe PRIVATE vorlind_interfaces_testlib)
apply_sanitizers(vorlind_wlan_probe)

# End-to-end, on the testbed.
add_pytest(vorlind_wlan_e2e ${CMAKE_CURRENT_SOURCE_DIR}/interfaces/tests/test_wlan.py)
add_pytest(vorlind_link_watcher_e2e ${CMAKE_CURRENT_SOURCE_DIR}/interfaces/tests/test_link_watcher.py)
