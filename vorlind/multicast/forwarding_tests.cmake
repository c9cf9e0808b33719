# Unit tests of the switch and WLAN updaters. They link the daemon's own
# objects; nothing in them needs root, a namespace or the simulator.
foreach(name switchWrapper mcWlan)
  add_executable(vorlind_${name}_test multicast/tests/${name}_test.cpp)
  target_link_libraries(vorlind_${name}_test PRIVATE vorlind_core tesselcommon GTest::gtest_main)
  apply_sanitizers(vorlind_${name}_test)
  gtest_discover_tests(vorlind_${name}_test PROPERTIES LABELS target)
endforeach()
