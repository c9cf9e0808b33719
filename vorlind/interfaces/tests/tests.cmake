# Unit and end-to-end tests of vorlind/interfaces.

# Byte-exact records: also run on the target under qemu.
add_unit_tests(vorlind_tests LABELS target
  SOURCES interfaces/tests/records_test.cpp)
# Interface lists (no configuration is touched).
add_unit_tests(vorlind_tests
  SOURCES interfaces/tests/interface_test.cpp)

# Query driver for the end-to-end tests of the WLAN manager.
add_executable(vorlind_wlan_probe interfaces/tests/wlan_probe.cpp)
target_link_libraries(vorlind_wlan_probe PRIVATE vorlind_core tesselcommon)
apply_sanitizers(vorlind_wlan_probe)

# End-to-end, on the testbed.
add_pytest(vorlind_wlan_e2e ${CMAKE_CURRENT_SOURCE_DIR}/interfaces/tests/test_wlan.py)
add_pytest(vorlind_link_watcher_e2e ${CMAKE_CURRENT_SOURCE_DIR}/interfaces/tests/test_link_watcher.py)
