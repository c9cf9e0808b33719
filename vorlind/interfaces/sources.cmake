# sources of vorlind/interfaces, appended to VORLIND_SOURCES
list(APPEND VORLIND_SOURCES
  interfaces/strMap.cpp
  interfaces/interface.cpp
  interfaces/wlanManager.cpp
  interfaces/netd.cpp
  frame/nlrd.cpp)
