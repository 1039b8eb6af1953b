# The tool's library sources, shared by the main build and the fuzz build,
# module by module. The OS boundary: a file per concern, one set per system;
# on POSIX each Linux fast path (AMBREL_HAVE_*, found by
# cmake/PlatformChecks.cmake) or, where it is missing, its plain POSIX
# fallback beside it.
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

# Picks platform/posix/<fast>.cpp where have is true, else <fallback>.cpp.
function(ambrel_posix_pick have fast fallback)
  if(${have})
    list(APPEND AMBREL_CORE_SOURCES platform/posix/${fast}.cpp)
  else()
    list(APPEND AMBREL_CORE_SOURCES platform/posix/${fallback}.cpp)
  endif()
  set(AMBREL_CORE_SOURCES ${AMBREL_CORE_SOURCES} PARENT_SCOPE)
endfunction()

if(WIN32)
  list(APPEND AMBREL_CORE_SOURCES
    platform/win32/clock_locale.cpp
    platform/win32/errors.cpp
    platform/win32/input.cpp
    platform/win32/multicast.cpp
    platform/win32/process.cpp
    platform/win32/resolver.cpp
    platform/win32/sockets.cpp
    platform/win32/threads.cpp
    platform/win32/wait.cpp
    platform/win32/winsock.cpp)
else()
  list(APPEND AMBREL_CORE_SOURCES
    platform/posix/clock_locale.cpp
    platform/posix/errors.cpp
    platform/posix/input.cpp
    platform/posix/multicast.cpp
    platform/posix/process.cpp
    platform/posix/resolver.cpp
    platform/posix/sockets.cpp
    platform/posix/threads.cpp
    platform/posix/wait.cpp)
  ambrel_posix_pick(AMBREL_HAVE_MALLOPT heap_mallopt heap_plain)
  ambrel_posix_pick(AMBREL_HAVE_PROC_SELF_EXE exe_path_proc exe_path_none)
  ambrel_posix_pick(AMBREL_HAVE_SOCK_CLOEXEC socket_open_cloexec socket_open_plain)
  ambrel_posix_pick(AMBREL_HAVE_ACCEPT4 accept4 accept_plain)
  ambrel_posix_pick(AMBREL_HAVE_RECVMMSG recv_many_mmsg recv_many_loop)
  ambrel_posix_pick(AMBREL_HAVE_SENDMMSG send_many_mmsg send_many_loop)
  ambrel_posix_pick(AMBREL_HAVE_TCP_INFO queued_tcp_info queued_unknown)
  ambrel_posix_pick(AMBREL_HAVE_SO_MEMINFO drops_meminfo drops_unsupported)
  ambrel_posix_pick(AMBREL_HAVE_EVENTFD wake_eventfd wake_pipe)
  ambrel_posix_pick(AMBREL_HAVE_SENDFILE send_file_sendfile send_file_none)
  ambrel_posix_pick(AMBREL_HAVE_ATTR_SIGMASK thread_mask_attr thread_mask_none)
  # What the Linux socket flags do, set one call each, for either fallback.
  if(NOT AMBREL_HAVE_SOCK_CLOEXEC OR NOT AMBREL_HAVE_ACCEPT4)
    list(APPEND AMBREL_CORE_SOURCES platform/posix/socket_prepare_plain.cpp)
  endif()
endif()
list(TRANSFORM AMBREL_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
