# Unit tests of the shared headers: no sockets, also run on the target.
add_unit_tests(common_tests LABELS target LIBRARIES apcommon
  SOURCES tests/nlwalk_test.cpp tests/nlbuild_test.cpp tests/bytes_test.cpp)
# Spawns a host shell: not for the target under qemu-arm.
add_unit_tests(common_spawn_tests HOST_ONLY LIBRARIES apcommon SOURCES tests/childfds_test.cpp)
