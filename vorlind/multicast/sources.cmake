# sources of vorlind/multicast, appended to VORLIND_SOURCES
list(APPEND VORLIND_SOURCES
  multicast/mcctl.cpp
  multicast/mcManager.cpp
  multicast/mcShow.cpp)
