# sources of vorlind/frame, appended to VORLIND_SOURCES
list(APPEND VORLIND_SOURCES
  frame/module.cpp
  frame/profile.cpp
  frame/vorlind.cpp
  frame/dbgService.cpp)
