# sources of vorlind/multicast, above interfaces/ and frame/: the manager, the
# snooper channel, the tables, the display, the switch and WLAN updaters
list(APPEND VORLIND_MULTICAST_SOURCES
  multicast/mcctl.cpp
  multicast/mcTables.cpp
  multicast/mcManager.cpp
  multicast/mcShow.cpp
  multicast/mcStatus.cpp
  multicast/switchWrapper.cpp
  multicast/mcEswitch.cpp
  multicast/mcWlan.cpp)
list(APPEND VORLIND_SOURCES ${VORLIND_MULTICAST_SOURCES})
