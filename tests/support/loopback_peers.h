// Loopback peers the tests play: sinks for what the tool sends, and the
// clients that answer it. Sockets are ints here; a Windows SOCKET fits, as
// handles have 32 significant bits. The sinks, ReadAll and SendBounded are
// POSIX only; the rest is also built for the Windows unit tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Reads until the peer closes or timeoutMs passes.
std::string ReadAll(int fd, int timeoutMs);

// TCP listener on 127.0.0.1 that accepts connections in the background and
// records the bytes each one delivered and its peer port.
class TcpSink {
 public:
  explicit TcpSink(int port = 0);  // 0: any free port
  ~TcpSink();
  int Port() const { return port_; }
  struct Conn {
    std::string Data;
    int PeerPort = 0;
  };
  // Waits until n connections have closed (or timeoutMs), then returns all.
  std::vector<Conn> WaitConnections(size_t n, int timeoutMs);

 private:
  void Loop();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Conn> done_;
  std::atomic<size_t> doneCount_{0};
  std::mutex lock_;
  std::vector<std::thread> readers_;
};

// UDP socket bound on 127.0.0.1 that collects datagrams.
class UdpSink {
 public:
  explicit UdpSink(int port = 0);
  ~UdpSink();
  int Port() const { return port_; }
  int Fd() const { return fd_; }
  struct Datagram {
    std::string Data;
    int PeerPort = 0;
  };
  // Receives one datagram or returns false after timeoutMs.
  bool Receive(Datagram& d, int timeoutMs);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects to 127.0.0.1:port; -1 on failure.
int TcpConnect(int port);
// Sends one datagram from a fresh socket; returns the source port.
int UdpSendTo(int port, const std::string& data);
// Local port of a socket.
int LocalPortOf(int fd);
// Sends all of data on a (blocking or not) socket, giving up after
// timeoutMs or at the first error; returns the bytes sent.
size_t SendBounded(int fd, const std::string& data, int timeoutMs);
// One send() of data on a connected socket: the bytes taken, or -1.
long SendOnce(int fd, const std::string& data);
// True once the peer has closed or reset its end of fd, within timeoutMs.
bool PeerClosed(int fd, int timeoutMs);
void ClosePeer(int fd);

}  // namespace testing_support
