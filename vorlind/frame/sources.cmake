# sources of vorlind/frame, the bottom layer: it includes only its own headers
list(APPEND VORLIND_FRAME_SOURCES
  frame/module.cpp
  frame/profile.cpp
  frame/vorlind.cpp
  frame/dbgService.cpp
  frame/nlrd.cpp
  frame/strMap.cpp
  frame/counters.cpp
  frame/statusSock.cpp)
list(APPEND VORLIND_SOURCES ${VORLIND_FRAME_SOURCES})
