# Unit tests of the support library.
add_executable(tesselcommon_text_test tests/tesselcommon_text_test.cpp)
target_link_libraries(tesselcommon_text_test PRIVATE tesselcommon GTest::gtest_main)
apply_sanitizers(tesselcommon_text_test)
gtest_discover_tests(tesselcommon_text_test TEST_PREFIX "tesselcommon." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS target)

# Loop, reader and shell: real signals and loopback sockets, host only.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(tesselcommon_loop_test tests/tesselcommon_loop_test.cpp)
  target_link_libraries(tesselcommon_loop_test PRIVATE tesselcommon GTest::gtest_main)
  apply_sanitizers(tesselcommon_loop_test)
  gtest_discover_tests(tesselcommon_loop_test TEST_PREFIX "tesselcommon." DISCOVERY_TIMEOUT 60)
endif()
