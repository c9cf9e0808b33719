# sources of vorlind/interfaces, above frame/
list(APPEND VORLIND_INTERFACES_SOURCES
  interfaces/interface.cpp
  interfaces/wlanManager.cpp
  interfaces/netd.cpp)
list(APPEND VORLIND_SOURCES ${VORLIND_INTERFACES_SOURCES})
