# switch and WLAN updaters of vorlind/multicast, appended to VORLIND_SOURCES
list(APPEND VORLIND_SOURCES
  multicast/switchWrapper.cpp
  multicast/mcEswitch.cpp
  multicast/mcWlan.cpp)
