# Unit tests of vorlind's frame: event core, profile, string map, netlink
# reader, menus and options.

# Event core, profile, string map, the link attribute walk and the status
# text: no sockets, also run on the target.
add_unit_tests(vorlind_tests PREFIX vorlind.frame. LABELS target
  SOURCES frame/tests/module_test.cpp frame/tests/profile_test.cpp
          frame/tests/strMap_test.cpp frame/tests/nlrdAttr_test.cpp
          frame/tests/statusText_test.cpp
  LIBRARIES vorlind_core tesselcommon GTest::gmock)
# Menus through a loopback shell client, the netlink reader on real netlink
# sockets of this host; host only.
add_unit_tests(vorlind_tests PREFIX vorlind.frame. HOST_ONLY
  SOURCES frame/tests/menus_test.cpp frame/tests/nlrd_test.cpp)
target_include_directories(vorlind_tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tesselcommon/tests)
target_compile_definitions(vorlind_tests PRIVATE
  VORLIND_SAMPLE_CONF="${CMAKE_CURRENT_SOURCE_DIR}/vorlind.conf")

# The daemon binary through real clients, signals and a stand-in system log.
add_pytest(vorlind_frame_daemon ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/test_vorlind_daemon.py)
