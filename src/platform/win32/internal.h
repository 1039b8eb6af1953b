// What the Windows files of the OS boundary share among themselves: the
// Winsock table, the error conversion, and the state that the interrupt's
// handler and the input read share. Not part of the OS contract (os.h).
//
// ws2_32.dll is never imported statically: every socket call goes through
// the table that Api() fills once from LoadLibraryA/GetProcAddress, so that
// a system without the socket library still starts and can say so. Code
// that never ran Startup() (the unit tests) loads the table on first use;
// if it cannot be loaded, every call fails with WSANOTINITIALISED.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace platform::os::win32 {

// The socket library's entry points, filled by Load().
struct Winsock {
  decltype(&::WSAStartup) WSAStartup = nullptr;
  decltype(&::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&::WSASetLastError) WSASetLastError = nullptr;
  decltype(&::WSASocketW) WSASocketW = nullptr;
  decltype(&::closesocket) closesocket = nullptr;
  decltype(&::bind) bind = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::listen) listen = nullptr;
  decltype(&::accept) accept = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::sendto) sendto = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::recvfrom) recvfrom = nullptr;
  decltype(&::shutdown) shutdown = nullptr;
  decltype(&::ioctlsocket) ioctlsocket = nullptr;
  decltype(&::setsockopt) setsockopt = nullptr;
  decltype(&::getsockopt) getsockopt = nullptr;
  decltype(&::getsockname) getsockname = nullptr;
  decltype(&::getpeername) getpeername = nullptr;
  decltype(&::select) select = nullptr;
  decltype(&::WSAPoll) WSAPoll = nullptr;
  decltype(&::WSAIoctl) WSAIoctl = nullptr;
  decltype(&::getaddrinfo) getaddrinfo = nullptr;
  decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
  decltype(&::getnameinfo) getnameinfo = nullptr;
  decltype(&::inet_pton) inet_pton = nullptr;
};

// The table, loaded on the first call from whichever thread comes first
// (winsock.cpp); nullptr if the library cannot be used.
const Winsock* Api();

// The error of the last failed socket call of this thread.
inline int32_t LastError(const Winsock& ws) {
  int code = ws.WSAGetLastError();
  return code == 0 ? WSAEINVAL : code;
}

inline int32_t Result(const Winsock& ws, int rc) { return rc == SOCKET_ERROR ? LastError(ws) : 0; }

inline sockaddr* Raw(sockaddr_storage& sa) { return reinterpret_cast<sockaddr*>(&sa); }
inline const sockaddr* Raw(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr*>(&sa);
}

// Buffer lengths for calls that take an int; a larger piece goes in parts
// (send) or is too long for one datagram anyway.
inline int ClampLength(size_t len) { return static_cast<int>(std::min<size_t>(len, INT_MAX)); }

// Keeps child processes from inheriting the socket.
inline void NoInherit(SOCKET s) {
  // A SOCKET is a kernel handle under another type.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// A set of up to two sockets, filled without FD_SET: the macros call
// __WSAFDIsSet, an import from ws2_32.dll.
//
// No socket is ever put in two sets of one select() call: Wine 8's server
// then fails an assertion in its poll code (complete_async_poll) and ends,
// and with it every Windows program of the session. The read set alone
// shows a pending connection, data, the peer's close and a reset.
struct SocketSet {
  fd_set Set{};
  void Add(SOCKET s) {
    if (s != INVALID_SOCKET) Set.fd_array[Set.fd_count++] = s;
  }
  bool Has(SOCKET s) const {
    if (s == INVALID_SOCKET) return false;
    for (u_int i = 0; i < Set.fd_count; ++i)
      if (Set.fd_array[i] == s) return true;
    return false;
  }
};

// Whether the main thread is in a read of a pipe that the interrupt's
// handler must cancel (input.cpp sets it, process.cpp reads it).
extern std::atomic<bool> inputReading;

}  // namespace platform::os::win32
