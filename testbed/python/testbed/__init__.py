"""The testbed toolkit: the simulated platform for end-to-end tests.

Two layers (see testbed/README.md):
  core    the platform itself: namespaces, views, the preload's far end
          (simulator and wire records), programs, shells, waits, clock
  peers   what each program talks to on that platform: drivers, snooper,
          RADIUS, diag host, stand-ins for tools; built on core only
"""
