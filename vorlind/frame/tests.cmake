# Unit tests of vorlind's frame: event core, profile, string map, netlink
# reader, menus and options.
set(VORLIND_FRAME_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests)

# Event core, profile, string map and the link attribute walk: no sockets,
# also run on the target.
add_unit_tests(vorlind_tests PREFIX vorlind.frame. LABELS target
  SOURCES ${VORLIND_FRAME_TEST_DIR}/module_test.cpp ${VORLIND_FRAME_TEST_DIR}/profile_test.cpp
          ${VORLIND_FRAME_TEST_DIR}/strMap_test.cpp ${VORLIND_FRAME_TEST_DIR}/nlrdAttr_test.cpp
  LIBRARIES vorlind_core tesselcommon GTest::gmock)
# Menus through a loopback shell client, the netlink reader on real netlink
# sockets of this host; host only.
add_unit_tests(vorlind_tests PREFIX vorlind.frame. HOST_ONLY
  SOURCES ${VORLIND_FRAME_TEST_DIR}/menus_test.cpp ${VORLIND_FRAME_TEST_DIR}/nlrd_test.cpp)
target_include_directories(vorlind_tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tesselcommon/tests)
target_compile_definitions(vorlind_tests PRIVATE
  VORLIND_SAMPLE_CONF="${CMAKE_CURRENT_SOURCE_DIR}/vorlind.conf")

# The daemon binary through real clients, signals and a stand-in system log.
add_pytest(vorlind_frame_daemon ${VORLIND_FRAME_TEST_DIR}/test_vorlind_daemon.py)
