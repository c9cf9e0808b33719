# Unit tests of quarlen's records, decoders and output; end-to-end tests of
# the binary against the testbed's simulated access point.
add_unit_tests(quarlen_tests PREFIX quarlen. LABELS target
  SOURCES tests/discovery_test.cpp tests/gather_test.cpp tests/display_test.cpp
  LIBRARIES quarlen_core)

add_pytest(quarlen_golden ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_golden.py)
add_pytest(quarlen_options ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_options.py)
add_pytest(quarlen_discovery ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_discovery.py)
add_pytest(quarlen_json ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_json.py)
add_pytest(quarlen_realistic ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_realistic.py)
