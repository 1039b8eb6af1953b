// Test support: running the built binary and loopback peers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string Out;       // everything written to stdout
  std::string Err;       // everything written to stderr
  int ExitStatus = -1;   // exit code, or 128+signal when killed
  bool TimedOut = false; // killed by the harness
  double Seconds = 0;    // wall time of the run
};

struct RunOptions {
  int TimeoutMs = 20000;          // kill the tool after this long
  bool CloseStdoutAfterFirstByte = false;
  std::string Argv0;              // what the tool sees as its argv[0]
  std::string ExecPath;           // binary to run; AMBREL_BIN if empty
};

// Runs the tool with args; collects stdout and stderr separately.
RunResult RunAmbrel(const std::vector<std::string>& args,
                    const RunOptions& opts = {});

// Output lines split on "\n" (the last line keeps nothing after it).
std::vector<std::string> Lines(const std::string& out);

// A loopback port that was free a moment ago (TCP and UDP both).
int FreePort();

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
// Polls fn every few ms until it is true or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& fn, int timeoutMs);

}  // namespace testing_support
