# Unit tests of the byte-exact texts and the end-to-end tests of the service.
add_unit_tests(obeldiag_tests LABELS target
  SOURCES tests/trace_format_test.cpp
  LIBRARIES obeldiag_core)

add_pytest(obeldiag_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_obeldiag.py)
