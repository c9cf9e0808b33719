# Unit tests of the support library.
add_unit_tests(tesselcommon_tests PREFIX tesselcommon. LABELS target
  SOURCES tests/tesselcommon_text_test.cpp
  LIBRARIES tesselcommon)
# Loop, reader and shell: real signals and loopback sockets, host only.
add_unit_tests(tesselcommon_tests PREFIX tesselcommon. HOST_ONLY
  SOURCES tests/tesselcommon_loop_test.cpp)
