# Unit tests link the modules under test with small fakes of their neighbours
# (clock, driver, stations) instead of the real ones. A fake and the module it
# replaces cannot share an executable, so there is one archive for the real
# modules and one per set of fakes.
# Paths are relative to pellwick/.
set(PW_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)

add_unit_tests(pellwick_tests LABELS target
  SOURCES tests/config_test.cpp tests/config_services_test.cpp tests/md5_test.cpp tests/args_test.cpp
          tests/status_test.cpp
          tests/accounting_test.cpp
          clock.cpp config.cpp log.cpp station.cpp vendor.cpp radius.cpp radius_udp.cpp
          md5.cpp driver.cpp pellwick.cpp identity.cpp dynauth.cpp accounting.cpp dead_servers.cpp dae.cpp acct.cpp
          nas_identity.cpp server_health.cpp radius_wire.cpp net.cpp counters.cpp status.cpp status_doc.cpp
          status_client.cpp)
# Stations and RADIUS against a recording driver and a settable clock.
add_unit_tests(pellwick_core_tests LABELS target
  SOURCES tests/station_test.cpp tests/station_services_test.cpp tests/radius_test.cpp tests/fake_clock.cpp
          tests/fake_driver.cpp
          station.cpp vendor.cpp radius.cpp radius_udp.cpp radius_wire.cpp md5.cpp config.cpp log.cpp net.cpp
          counters.cpp)
# The driver alone: its station reports go to a recording handler.
add_unit_tests(pellwick_driver_tests LABELS target
  SOURCES tests/driver_test.cpp driver.cpp config.cpp log.cpp)
foreach(archive pellwick_tests pellwick_core_tests pellwick_driver_tests)
  target_include_directories(${archive} PRIVATE ${PW_INCLUDES})
  target_link_libraries(${archive} PRIVATE apcommon)
endforeach()

add_pytest(pellwick_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_pellwick.py)

# Dynamic Authorization, accounting, identification attributes and dead
# servers: pure protocol modules that need nothing but MD5.
add_unit_tests(pellwick_wire_tests LABELS target
  SOURCES tests/dae_test.cpp tests/acct_test.cpp tests/wire_test.cpp
          dae.cpp acct.cpp nas_identity.cpp server_health.cpp
          radius_wire.cpp md5.cpp net.cpp counters.cpp)
target_include_directories(pellwick_wire_tests PRIVATE ${PW_INCLUDES})
target_link_libraries(pellwick_wire_tests PRIVATE apcommon)
add_pytest(pellwick_services_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_services.py)
add_pytest(pellwick_status_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_status.py)
