# End-to-end tests of vorlind on the testbed (root, network namespaces, the
# simulated snooper, switch and radios).
foreach(name forwarding bridges real_multicast mdb_ports status)
  add_pytest(vorlind_e2e_${name} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_${name}.py)
endforeach()
