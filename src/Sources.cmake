# The tool's library sources, shared by the main build and the fuzz build,
# room by room. The OS boundary: one file per system, chosen here.
set(AMBREL_CORE_SOURCES
  ambrel.cpp
  hex.cpp
  client/client.cpp
  client/payload_file.cpp
  reports.cpp
  settings.cpp
  TCP_UDP_Servers.cpp
  console/clock.cpp
  console/input.cpp
  console/output.cpp
  frame/application.cpp
  frame/exception.cpp
  frame/interrupt.cpp
  frame/thread.cpp
  platform/time_format.cpp
  sockets/socket_errors.cpp
  sockets/sockets.cpp)
if(WIN32)
  list(APPEND AMBREL_CORE_SOURCES platform/win32.cpp)
else()
  list(APPEND AMBREL_CORE_SOURCES platform/posix.cpp)
endif()
list(TRANSFORM AMBREL_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
