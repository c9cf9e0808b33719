# Unit and end-to-end tests of vorlind/interfaces (and the netlink reader).
add_executable(vorlind_strmap_test interfaces/tests/strMap_test.cpp interfaces/strMap.cpp)
target_include_directories(vorlind_strmap_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/interfaces)
target_link_libraries(vorlind_strmap_test PRIVATE GTest::gtest_main)
apply_sanitizers(vorlind_strmap_test)
gtest_discover_tests(vorlind_strmap_test PROPERTIES LABELS target)
