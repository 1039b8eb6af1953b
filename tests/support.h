// Test support: running the built binary and loopback peers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// ---- watching a run as it goes, and peers in numbers ----------------------

// A program started in the background (the tool unless opts.ExecPath says
// otherwise) whose stdout and stderr are collected as they arrive, so a test
// can act once a line has appeared. opts.TimeoutMs bounds the whole run: the
// process is killed then, and in any case when the object goes away.
class BackgroundRun {
 public:
  explicit BackgroundRun(const std::vector<std::string>& args,
                         const RunOptions& opts = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  int Pid() const { return pid_; }
  // Waits until fn(stdout so far) is true, or timeoutMs; returns fn's last value.
  bool WaitForOut(const std::function<bool(const std::string&)>& fn,
                  int timeoutMs);
  // Waits until stdout holds text.
  bool WaitForOut(const std::string& text, int timeoutMs);
  std::string Out();
  // Seconds since the start.
  double Elapsed() const;
  // Waits for the exit (killing the process at opts.TimeoutMs) and returns
  // everything; Seconds is the time from the start to the exit, however
  // late Finish() is called.
  RunResult Finish();

 private:
  void Reader();
  RunOptions opts_;
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::mutex lock_;
  std::string out_, err_;
  bool timedOut_ = false;
  double closedAt_ = -1;  // when both pipes closed: the exit, seen from here
  std::thread reader_;
  bool finished_ = false;
  RunResult result_;
};

// Sockets of a process, from /proc: protocol ("tcp"/"udp"), local address
// and port, and whether a TCP socket is listening.
struct SocketInfo {
  std::string Proto;
  std::string LocalIp;
  int LocalPort = 0;
  bool Listening = false;
};
std::vector<SocketInfo> SocketsOf(int pid);
// Waits until some socket on the machine listens on TCP port (tcp) or is
// bound to UDP port (udp), as /proc/net shows; for starting third-party peers.
bool WaitBound(const std::string& proto, int port, int timeoutMs);

// Local port of a socket.
int LocalPortOf(int fd);

// One report as the tool prints it: "Receive <Proto> response" and
// "From IP:<Ip> Port:<Port> <Data> <hex of Data>". Data holding a line feed
// cannot be split out of lines; compare such output whole instead.
struct PrintedReport {
  std::string Proto;
  std::string Ip;
  int Port = -1;
  std::string Data;
};
struct ParsedOutput {
  std::vector<PrintedReport> Reports;
  std::vector<std::string> Other;  // every line that is not part of a report
  std::vector<std::string> Malformed;  // report lines that did not parse
};
ParsedOutput ParseOutput(const std::string& out);
// Two lower-case hex digits and a space per byte.
std::string Hex(const std::string& bytes);

// Sends all of data on a (blocking or not) socket, giving up after
// timeoutMs or at the first error; returns the bytes sent.
size_t SendBounded(int fd, const std::string& data, int timeoutMs);

// The help text as it must read, usage line to the empty line before the two
// credit lines (whose wording is free), for a program called name.
std::vector<std::string> ExpectedHelpHead(const std::string& name);

// Collects what is written to file descriptor 1 while it lives (for code
// under test that prints in this process).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores stdout and returns what was written; later calls return the
  // same text.
  std::string Finish();

 private:
  std::FILE* file_ = nullptr;
  std::intptr_t saved_ = -1;  // the saved stdout: a descriptor or a Windows handle
  std::string text_;
};

}  // namespace testing_support
