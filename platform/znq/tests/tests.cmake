add_unit_tests(znq_standin_tests PREFIX znq. LABELS target
  SOURCES tests/znq_test.cpp
  LIBRARIES znq_tools znq_nl80211_wrapper)
