# Unit tests of vorlind's frame: event core, profile, menus and options.
set(VORLIND_FRAME_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests)

# Event core and profile: no sockets, also run on the target.
add_executable(vorlind_frame_core_test
  ${VORLIND_FRAME_TEST_DIR}/module_test.cpp
  ${VORLIND_FRAME_TEST_DIR}/profile_test.cpp)
target_link_libraries(vorlind_frame_core_test PRIVATE vorlind_core tesselcommon GTest::gmock GTest::gtest_main)
target_compile_definitions(vorlind_frame_core_test PRIVATE
  VORLIND_SAMPLE_CONF="${CMAKE_CURRENT_SOURCE_DIR}/vorlind.conf")
apply_sanitizers(vorlind_frame_core_test)
gtest_discover_tests(vorlind_frame_core_test TEST_PREFIX "vorlind.frame." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS target)

if(NOT CMAKE_CROSSCOMPILING)
  # Menus through a loopback shell client; host only.
  add_executable(vorlind_frame_menus_test ${VORLIND_FRAME_TEST_DIR}/menus_test.cpp)
  target_include_directories(vorlind_frame_menus_test PRIVATE
    ${CMAKE_SOURCE_DIR}/platform/tesselcommon/tests)
  target_link_libraries(vorlind_frame_menus_test PRIVATE vorlind_core tesselcommon GTest::gtest_main)
  apply_sanitizers(vorlind_frame_menus_test)
  gtest_discover_tests(vorlind_frame_menus_test TEST_PREFIX "vorlind.frame." DISCOVERY_TIMEOUT 60)
endif()

# The daemon binary through real clients, signals and a stand-in system log.
add_pytest(vorlind_frame_daemon ${VORLIND_FRAME_TEST_DIR}/test_vorlind_daemon.py)
