# The tool's library sources, shared by the main build and the fuzz build.
# The OS primitives: one file per system, chosen here.
set(AMBREL_CORE_SOURCES
  ambrel.cpp
  TCP_UDP_Servers.cpp
  platform/application.cpp
  platform/clock.cpp
  platform/console.cpp
  platform/exception.cpp
  platform/socket_errors.cpp
  platform/sockets.cpp
  platform/thread.cpp)
if(WIN32)
  list(APPEND AMBREL_CORE_SOURCES platform/win32.cpp)
else()
  list(APPEND AMBREL_CORE_SOURCES platform/posix.cpp)
endif()
list(TRANSFORM AMBREL_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
