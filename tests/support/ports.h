// Ports for the tests: held for the tool until it starts, picked free, or
// taken as another program would take them.
#pragma once

#include <string>

namespace testing_support {

// A port free for TCP and UDP on every IPv4 address, taken outside the range
// the system hands out on its own (so no client socket of any program lands
// on it) and held by this process until released. A run given the hold
// (RunOptions::Holds) keeps it until the program it starts is exec'd, so the
// port cannot be lost before the tool binds it. POSIX only: the Windows
// tests start no programs.
class PortHold {
 public:
  PortHold();
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  int Port() const { return port_; }
  std::string Text() const { return std::to_string(port_); }
  // Makes the held TCP socket listen: the port then acts as another
  // program's listener (the UDP socket takes datagrams all along).
  void Listen();
  void Release();
  // The held sockets (-1 once released).
  int TcpFd() const { return tcp_; }
  int UdpFd() const { return udp_; }

 private:
  int port_ = 0;
  int tcp_ = -1;
  int udp_ = -1;
};

// A port that was free a moment ago for TCP and UDP.
int FreePort();

// A socket bound to port on every IPv4 address (a listener for TCP), as
// another program would hold the port; -1 if it cannot be bound. Sockets
// are ints here; a Windows SOCKET fits, as handles have 32 significant bits.
int OccupyPort(bool tcp, int port);

}  // namespace testing_support
