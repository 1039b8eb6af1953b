// Sockets as the system lists them: /proc/net's tables (POSIX only) and the
// sockets this process holds open (on Windows too).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct NetSocket {
  std::string Proto;  // "tcp" or "udp" (IPv4 and IPv6 alike)
  std::string LocalIp;
  int LocalPort = 0;
  std::string RemoteIp;
  int RemotePort = 0;
  int State = 0;
  bool Listening = false;  // a TCP listener
  // Bytes not yet read; for a listener, connections not yet accepted.
  long RxQueue = 0;
  unsigned long Inode = 0;
};
// Every socket of the protocol in this network namespace.
std::vector<NetSocket> NetSockets(const std::string& proto);
// The sockets a process and its descendants hold (an emulator may run the
// program as a child of its own).
std::vector<NetSocket> SocketsOf(int pid);
// Waits until some socket listens on TCP port (tcp) or is bound to UDP port
// (udp), whoever holds it.
bool WaitBound(const std::string& proto, int port, int timeoutMs);
// Connections queued at the TCP listener on port and not yet accepted; -1
// when nothing listens there.
long PendingAccepts(int port);
// Bytes that reached the TCP socket localPort<->remotePort and that its
// program has not read yet; -1 once the socket is gone.
long UnreadBytes(int localPort, int remotePort);

// Open sockets of this process; -1 if the system cannot tell.
int OpenSockets();

}  // namespace testing_support
