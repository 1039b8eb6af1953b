# The Linux calls the POSIX files use where the system has them, each found
# by a test here; without one, src/Sources.cmake picks the file with the
# plain POSIX way instead (Darwin, the BSDs). AMBREL_PORTABLE skips the tests, so that a Linux build runs those
# ways too. The result: AMBREL_PLATFORM_DEFINITIONS, one AMBREL_HAVE_* each.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

option(AMBREL_PORTABLE "Use only the plain POSIX calls, also where Linux ones exist" OFF)

set(AMBREL_PLATFORM_DEFINITIONS "")
if(WIN32)
  return()
endif()

# A 32-bit system: time_t and file offsets of 64 bits, as glibc gives them
# on request, so that the clock goes past 2038 and -f reads files past
# 2 GiB. For every target (the tests share the tool's structures).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  check_cxx_source_compiles([[
    #include <ctime>
    #include <sys/types.h>
    static_assert(sizeof(std::time_t) == 8 && sizeof(off_t) == 8);
    int main() { return 0; }
  ]] AMBREL_HAVE_64BIT_TIME_AND_OFFSETS)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NOT AMBREL_HAVE_64BIT_TIME_AND_OFFSETS)
    message(FATAL_ERROR "This C library gives no 64-bit time_t and off_t "
                        "(_TIME_BITS=64 needs glibc 2.34 or later)")
  endif()
endif()

set(_calls EVENTFD RECVMMSG SENDMMSG ACCEPT4 MSG_NOSIGNAL MALLOPT SOCK_CLOEXEC SO_MEMINFO POLLRDHUP
  TCP_INFO SENDFILE ATTR_SIGMASK)
if(AMBREL_PORTABLE)
  # Hides what an earlier configure without the option found.
  foreach(_have IN LISTS _calls)
    set(AMBREL_HAVE_${_have} OFF)
  endforeach()
else()
  check_cxx_symbol_exists(eventfd "sys/eventfd.h" AMBREL_HAVE_EVENTFD)
  check_cxx_symbol_exists(recvmmsg "sys/socket.h" AMBREL_HAVE_RECVMMSG)
  check_cxx_symbol_exists(sendmmsg "sys/socket.h" AMBREL_HAVE_SENDMMSG)
  check_cxx_symbol_exists(accept4 "sys/socket.h" AMBREL_HAVE_ACCEPT4)
  check_cxx_symbol_exists(MSG_NOSIGNAL "sys/socket.h" AMBREL_HAVE_MSG_NOSIGNAL)
  check_cxx_symbol_exists(mallopt "malloc.h" AMBREL_HAVE_MALLOPT)
  # A file's bytes sent to a socket by the kernel (Linux: any file that
  # can be mapped, to a socket).
  check_cxx_symbol_exists(sendfile "sys/sendfile.h" AMBREL_HAVE_SENDFILE)
  # A new thread's signal mask given at its creation (glibc 2.32), so
  # that it need not set one itself.
  check_cxx_symbol_exists(pthread_attr_setsigmask_np "pthread.h" AMBREL_HAVE_ATTR_SIGMASK)
  # The socket's drop count (datagrams the system had no room for).
  check_cxx_source_compiles([[
    #include <sys/socket.h>
    #include <linux/sock_diag.h>
    int main() { return SO_MEMINFO + SK_MEMINFO_DROPS; }
  ]] AMBREL_HAVE_SO_MEMINFO)
  check_cxx_symbol_exists(POLLRDHUP "poll.h" AMBREL_HAVE_POLLRDHUP)
  # Both flags or neither: one socket() call sets both modes.
  check_cxx_source_compiles([[
    #include <sys/socket.h>
    int main() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
  ]] AMBREL_HAVE_SOCK_CLOEXEC)
  # How many connections wait in a listener's accept queue: Linux gives it
  # as tcpi_unacked of TCP_INFO on a listening socket (elsewhere the field
  # is missing or means something else).
  check_cxx_source_compiles([[
    #include <netinet/in.h>
    #include <netinet/tcp.h>
    #include <sys/socket.h>
    #ifndef __linux__
    #error only Linux tells a listener's queue this way
    #endif
    int main() {
      tcp_info info{};
      socklen_t len = sizeof(info);
      return ::getsockopt(0, IPPROTO_TCP, TCP_INFO, &info, &len) + static_cast<int>(info.tcpi_unacked);
    }
  ]] AMBREL_HAVE_TCP_INFO)
endif()
# A file, not a call: reading the link fails harmlessly where it is missing.
# Kept under AMBREL_PORTABLE, since without it the help shows the name the
# program was started by instead of the file a link leads to.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(AMBREL_HAVE_PROC_SELF_EXE ON)
endif()

foreach(_have IN LISTS _calls ITEMS PROC_SELF_EXE)
  if(AMBREL_HAVE_${_have})
    list(APPEND AMBREL_PLATFORM_DEFINITIONS AMBREL_HAVE_${_have})
  endif()
endforeach()
