# Unit tests of the diag stand-in's packets and transports.
add_unit_tests(diag_transport_test LABELS target
  SOURCES tests/diag_transport_test.cpp
  LIBRARIES diag)
# Needs a mount namespace of its own for a private /run, which its own main
# sets up: host only.
add_unit_tests(diag_unix_transport_test HOST_ONLY OWN_MAIN
  SOURCES tests/diag_unix_transport_test.cpp
  LIBRARIES diag)
