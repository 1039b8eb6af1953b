/*
 * Windows versions of the client-side helpers. They convert between SOCKET and the header's int
 * with Fd and Sock.
 */
#include "loopback_peers.h"

#include "winsock_win32.h"

namespace testing_support {

using namespace win32;

int TcpConnect(int port) {
  SOCKET s = NewSocket(SOCK_STREAM);
  sockaddr_in sa = Address(INADDR_LOOPBACK, port);
  if (::connect(s, Raw(sa), sizeof(sa)) != 0) {
    ::closesocket(s);
    return -1;
  }
  return Fd(s);
}

int UdpSendTo(int port, const std::string& data) {
  SOCKET s = NewSocket(SOCK_DGRAM);
  sockaddr_in sa = Address(INADDR_LOOPBACK, port);
  ::sendto(s, data.data(), static_cast<int>(data.size()), 0, Raw(sa), sizeof(sa));
  // The source port is read after sendto, by which time the system has bound the socket itself.
  int src = LocalPortOf(Fd(s));
  ::closesocket(s);
  return src;
}

int LocalPortOf(int fd) {
  sockaddr_in sa{};
  int len = sizeof(sa);
  if (::getsockname(Sock(fd), Raw(sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

long SendOnce(int fd, const std::string& data) {
  return ::send(Sock(fd), data.data(), static_cast<int>(data.size()), 0);
}

bool PeerClosed(int fd, int timeoutMs) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(Sock(fd), &rd);
  // timeoutMs is split into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // "!= 1" treats both a timeout (0) and an error as not closed.
  if (::select(0, &rd, nullptr, nullptr, &tv) != 1) return false;
  char c;
  return ::recv(Sock(fd), &c, 1, 0) <= 0;
}

void ClosePeer(int fd) { ::closesocket(Sock(fd)); }

}  // namespace testing_support
