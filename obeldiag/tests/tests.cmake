# Unit tests of the byte-exact texts and the end-to-end tests of the service.
add_executable(obeldiag_format_test ${CMAKE_CURRENT_LIST_DIR}/trace_format_test.cpp)
target_link_libraries(obeldiag_format_test PRIVATE obeldiag_core GTest::gtest_main)
apply_sanitizers(obeldiag_format_test)
gtest_discover_tests(obeldiag_format_test PROPERTIES LABELS target DISCOVERY_TIMEOUT 60)

add_pytest(obeldiag_e2e ${CMAKE_CURRENT_LIST_DIR}/test_obeldiag.py)
