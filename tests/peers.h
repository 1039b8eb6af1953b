// Loopback peers and socket facts for the unit tests, which run wherever the
// tool is built: on Linux (peers_posix.cpp) and, cross-built, on Windows
// under Wine (support_win32.cpp). Sockets are ints here; a Windows SOCKET
// fits, as handles have 32 significant bits.
#pragma once

#include <string>

namespace testing_support {

// A socket bound to port on every IPv4 address (a listener for TCP), as
// another program would hold the port; -1 if it cannot be bound.
int OccupyPort(bool tcp, int port);
// One send() of data on a connected socket: the bytes taken, or -1.
long SendOnce(int fd, const std::string& data);
// True once the peer has closed or reset its end of fd, within timeoutMs.
bool PeerClosed(int fd, int timeoutMs);
void ClosePeer(int fd);
// Open sockets of this process; -1 if the system cannot tell.
int OpenSockets();

}  // namespace testing_support
