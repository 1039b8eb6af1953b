/*
 * Windows port helpers that keep no hold. FreePort takes a port the system picks for TCP and
 * checks that UDP can bind it too. OccupyPort binds a port as another program would.
 */
#include "ports.h"

#include "loopback_peers.h"
#include "winsock_win32.h"

namespace testing_support {

using namespace win32;

int FreePort() {
  // A port free for both TCP and UDP, a few tries at most.
  for (int attempt = 0; attempt < 50; ++attempt) {
    SOCKET t = NewSocket(SOCK_STREAM);
    // Port 0 lets the system choose; the choice is read back with getsockname.
    sockaddr_in sa = Address(INADDR_ANY, 0);
    ::bind(t, Raw(sa), sizeof(sa));
    int port = LocalPortOf(Fd(t));
    SOCKET u = NewSocket(SOCK_DGRAM);
    sockaddr_in su = Address(INADDR_ANY, port);
    bool ok = ::bind(u, Raw(su), sizeof(su)) == 0;
    ::closesocket(t);
    ::closesocket(u);
    // Both sockets are closed first, so the port was only free a moment ago. A failed TCP bind
    // reads as port 0 and is retried.
    if (ok && port != 0) return port;
  }
  return 0;
}

int OccupyPort(bool tcp, int port) {
  SOCKET s = NewSocket(tcp ? SOCK_STREAM : SOCK_DGRAM);
  sockaddr_in sa = Address(INADDR_ANY, port);
  if (::bind(s, Raw(sa), sizeof(sa)) != 0) {
    ::closesocket(s);
    return -1;
  }
  if (tcp) ::listen(s, 8);
  return Fd(s);
}

}  // namespace testing_support
