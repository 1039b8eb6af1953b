// Test support: running the tool under test (the build here, or another one
// the environment names) and other programs, ports, loopback peers and what
// /proc/net shows of them. The benchmark peer (bench/benchpeer.cpp) uses the
// same launcher and /proc reader, so nothing here depends on GoogleTest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// ---- the tool under test -----------------------------------------------------
//
// End-to-end tests drive whatever build the environment names, so that the
// same suites check a cross-built tool from Linux:
//
//   AMBREL_BIN         the tool's binary (default: the one built with the tests)
//   AMBREL_EMULATOR    words put before it, split on blanks: "wine",
//                      "qemu-aarch64 -L /usr/aarch64-linux-gnu"
//   AMBREL_LINE_END    "crlf": the tool ends its lines with "\r\n" (a Windows
//                      build); otherwise "\n"
//   AMBREL_TIME_SCALE  how many times slower than a native run the tool is
//                      (default 1): stretches every allowance made for its
//                      speed, never what it is asked to do

std::string ToolBin();
// The binary's file name, which its usage line shows ("ambrel.exe" on Windows).
std::string ToolFileName();
const std::vector<std::string>& Emulator();
bool UnderEmulator();
// The words that start the tool at path (ToolBin() if empty): emulator first.
std::vector<std::string> ToolCommand(const std::string& path = {});
bool WindowsTool();
const std::string& Eol();
// What the version text names as the target OS.
std::string TargetOs();
double TimeScale();
int Scaled(int ms);
double ScaledSeconds(double seconds);
// Windows hands a program at most 32767 characters of command line: whether
// args fit the tool's platform. Tests that need more skip with this reason.
bool FitsCommandLine(const std::vector<std::string>& args);
extern const char kNeedsLongCommandLine[];

// ---- ports -------------------------------------------------------------------

// A port free for TCP and UDP on every IPv4 address, taken outside the range
// the system hands out on its own (so no client socket of any program lands
// on it) and held by this process until released. A run given the hold
// (RunOptions::Holds) keeps it until the program it starts is exec'd, so the
// port cannot be lost before the tool binds it.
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

// A port that was free a moment ago (picked as PortHold picks, then let go).
int FreePort();

// ---- running programs --------------------------------------------------------

struct RunResult {
  std::string Out;        // everything written to stdout
  std::string Err;        // everything written to stderr
  int ExitStatus = -1;    // exit code, or 128+signal when killed
  bool TimedOut = false;  // killed by the harness
  double Seconds = 0;     // from the start to the end, as seen from here
  double CpuSeconds = 0;  // user + system time of the process
};

struct RunOptions {
  int TimeoutMs = Scaled(20000);  // kill the program after this long
  bool CloseStdoutAfterFirstByte = false;
  std::string Program;   // runs this program (socat, sh) instead of the tool
  std::string ToolPath;  // the tool from this path instead of ToolBin()
  std::string Argv0;     // argv[0] as the program sees it (ignored under an
                         // emulator, which sets it itself)
  std::vector<PortHold*> Holds;  // held until the program is exec'd
};

// A program started in the background (the tool, under the emulator if one
// is set, unless opts.Program says otherwise) in a process group of its own,
// with stdout and stderr collected as they arrive, so a test can act once a
// line has appeared. opts.TimeoutMs bounds the whole run: the group is killed
// then, and in any case when the object goes away.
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
  std::chrono::steady_clock::time_point Started() const { return start_; }

  // When some output was written, in seconds since the start: the program
  // wrote it after After (stdout had been read empty then) and this process
  // had read it by Seen. A wait that starts once a line is out ends after
  // After + its length: a bound that holds however late Seen is.
  struct Stamp {
    double After = 0;
    double Seen = 0;
  };
  // Of the first occurrence of text on stdout; nullopt if it is not there.
  std::optional<Stamp> StampOf(const std::string& text);
  // Of the byte of stdout at offset (which must have arrived).
  Stamp StampAt(size_t offset);
  // Waits until stdout holds text and returns its stamp.
  std::optional<Stamp> WaitForStamp(const std::string& text, int timeoutMs);

  // Waits up to timeoutMs for the program to end.
  bool Exited(int timeoutMs);
  // Ends the program and anything it started.
  void Kill();
  // Waits for the end (killing the group at opts.TimeoutMs) and returns
  // everything; Seconds is the time from the start to the end, however late
  // Finish() is called.
  RunResult Finish();

 private:
  struct Chunk {
    size_t End = 0;  // stdout size once this chunk was in
    Stamp When;
  };
  void Reader();
  void KillGroup();
  RunOptions opts_;
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;  // readable once the program has ended
  std::chrono::steady_clock::time_point start_;
  std::mutex lock_;
  std::string out_, err_;
  std::vector<Chunk> chunks_;
  bool timedOut_ = false;
  double endedAt_ = -1;  // the end, seen from here
  std::atomic<bool> readerDone_{false};
  std::thread reader_;
  bool reaped_ = false;
  bool finished_ = false;
  RunResult result_;
};

// opts with port held for the run's program.
RunOptions Holding(PortHold& port, RunOptions opts = {});

// Runs the tool with args to its end; collects stdout and stderr separately.
RunResult RunAmbrel(const std::vector<std::string>& args,
                    const RunOptions& opts = {});

// ---- timing that must hold on a slow, busy machine ---------------------------

// One run of a timed test. Its allowances (the waits it asks of the tool and
// its own guards) are multiplied by Scale. A run whose own measurements show
// that the machine was too slow for it to tell anything (its peers reached
// the tool too late in the wait, say) sets TooSlow, with the reason, before
// it expects anything.
struct Timing {
  double Scale = 1;
  bool TooSlow = false;
  std::string Why;
  double NextScale = 0;  // what the next run needs, where this one could tell
  int Ms(int ms) const { return static_cast<int>(ms * Scale); }
  double Seconds(double s) const { return s * Scale; }
  void SlowIf(bool slow, const std::string& why) {
    if (slow && !TooSlow) {
      TooSlow = true;
      Why = why;
    }
  }
};
// Runs attempt with Scale = TimeScale(), then twice the last scale (or its
// NextScale, if more) each time a run was too slow, at most `runs` times;
// false if none held (each is logged).
bool RunUntilTimingHolds(const std::function<void(Timing&)>& attempt,
                         int runs = 3);

// ---- output of the tool ------------------------------------------------------

// Output lines split on the tool's line end (the last line keeps nothing
// after it).
std::vector<std::string> Lines(const std::string& out);

// One report as the tool prints it: "Receive <Proto> response" and
// "From IP:<Ip> Port:<Port> <Data> <hex of Data>". Data holding a line end
// cannot be split out of lines; compare such output whole instead.
struct PrintedReport {
  std::string Proto;
  std::string Ip;
  int Port = -1;
  std::string Data;
};
struct ParsedOutput {
  std::vector<PrintedReport> Reports;
  std::vector<std::string> Other;      // every line that is not part of a report
  std::vector<std::string> Malformed;  // report lines that did not parse
};
ParsedOutput ParseOutput(const std::string& out);
// Two lower-case hex digits and a space per byte.
std::string Hex(const std::string& bytes);

// The help text as it must read, usage line to the empty line before the two
// credit lines (whose wording is free), for a program called name.
std::vector<std::string> ExpectedHelpHead(const std::string& name);

// ---- loopback peers ------------------------------------------------------------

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
// Local port of a socket.
int LocalPortOf(int fd);
// Sends all of data on a (blocking or not) socket, giving up after
// timeoutMs or at the first error; returns the bytes sent.
size_t SendBounded(int fd, const std::string& data, int timeoutMs);

// ---- sockets as /proc/net shows them -------------------------------------------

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

// ---- in-process output -----------------------------------------------------------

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

// Points standard output at a pipe while it lives. Nothing reads the pipe
// before StartReading(), so writes stall once it is full, as with a reader
// that has stopped reading.
class StdoutPipe {
 public:
  StdoutPipe();
  ~StdoutPipe();
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  // Starts reading the pipe (on a thread of its own).
  void StartReading();
  // Restores stdout and returns everything that went through the pipe;
  // later calls return the same text.
  std::string Finish();

 private:
  // Descriptors, or Windows handles.
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
  std::intptr_t saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
