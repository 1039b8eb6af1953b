// Winsock for the Windows support files. The peers call it as any program
// does (linking ws2_32); only the tool itself must load it at run time.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace testing_support::win32 {

// Started before any test runs, by every file that includes this
// (WSAStartup counts its callers).
struct WinsockUp {
  WinsockUp() {
    WSADATA data{};
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
namespace {
const WinsockUp g_winsock;
}  // namespace

inline SOCKET Sock(int fd) { return static_cast<SOCKET>(fd); }
inline int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

inline sockaddr_in Address(u_long host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(host);
  return sa;
}

inline sockaddr* Raw(sockaddr_in& sa) { return reinterpret_cast<sockaddr*>(&sa); }

// A socket that child processes do not inherit.
inline SOCKET NewSocket(int type) {
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace testing_support::win32
