// What scripts rely on: the exit status under -e, the early end of the wait
// once the answers came, payloads from files and standard input, the
// connect time-out, and JSON Lines that every parser takes. Loopback peers
// of the test's own; every peer thread ends within its bounded wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_common.h"
#include "ipv4_loopback_posix.h"
#include "launcher.h"
#include "loopback_peers.h"
#include "ports.h"
#include "system_sockets.h"
#include "timing.h"
#include "tool_output.h"
#include "tool_under_test.h"

namespace {

using namespace testing_support;
using posix::BoundLoopbackSocket;
using posix::Loopback;
using posix::ReadableWithin;
using namespace std::string_literals;

int SendLinePort(const std::string& out, const std::string& proto) {
  size_t at = out.find(proto + " (");
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + proto.size() + 2);
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// ---- peers -----------------------------------------------------------------------

enum class Answer {
  ToBind,    // from a socket of its own to the tool's bind port
  OnSocket,  // back on the connection, or to the datagram's sender
};

// A peer on its own thread: takes one payload, answers once as told (by
// default "re:" + payload), stays until the tool closes, ends.
class Peer {
 public:
  Peer(bool udp, Answer how, int bindPort, std::string answer = {})
      : udp_(udp), how_(how), bind_(bindPort), answer_(std::move(answer)) {
    fd_ = BoundLoopbackSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int guard = Scaled(10000);
    if (!ReadableWithin(fd_, guard)) return;
    char buf[512];
    if (udp_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      const std::string a = AnswerTo(std::string(buf, static_cast<size_t>(n)));
      if (how_ == Answer::ToBind)
        UdpSendTo(bind_, a);
      else
        (void)::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      return;
    }
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    ssize_t n = ReadableWithin(conn, guard) ? ::recv(conn, buf, sizeof(buf), 0) : -1;
    if (n > 0) {
      const std::string a = AnswerTo(std::string(buf, static_cast<size_t>(n)));
      if (how_ == Answer::OnSocket) {
        (void)SendBounded(conn, a, guard);
      } else if (int b = TcpConnect(bind_); b >= 0) {
        (void)SendBounded(b, a, guard);
        (void)ReadAll(b, guard);  // until the tool closes it
        ::close(b);
      }
    }
    (void)ReadAll(conn, guard);
    ::close(conn);
  }
  std::string AnswerTo(const std::string& payload) const {
    return answer_.empty() ? "re:" + payload : answer_;
  }

  bool udp_;
  Answer how_;
  int bind_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A listener on 127.0.0.1 whose accept queue is full: the system drops
// every further SYN to it, as a firewall that drops them would.
class SynDropper {
 public:
  SynDropper() {
    fd_ = BoundLoopbackSocket(SOCK_STREAM, 0);
    port_ = LocalPortOf(fd_);
    filler_ = TcpConnect(port_);  // takes the one place, never accepted
    // A probe that does not get through shows the drops are real.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port_);
    (void)::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    pollfd p{probe, POLLOUT, 0};
    ready_ = filler_ >= 0 && ::poll(&p, 1, 200) == 0;
    ::close(probe);
  }
  ~SynDropper() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// FNV-1a, 64 bits, over a stream of bytes, and the count.
struct StreamHash {
  uint64_t Hash = 0xcbf29ce484222325ull;
  uint64_t Bytes = 0;
  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Hash ^= static_cast<unsigned char>(p[i]);
      Hash *= 0x100000001b3ull;
    }
    Bytes += n;
  }
  bool operator==(const StreamHash&) const = default;
};

// A TCP peer that hashes the one connection's bytes as they come, so a
// large payload is never held.
class HashingSink {
 public:
  explicit HashingSink(int guardMs) {
    fd_ = BoundLoopbackSocket(SOCK_STREAM);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this, guardMs] { Serve(guardMs); });
  }
  ~HashingSink() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // What arrived, once the tool has closed (or the guard ran out).
  StreamHash Received() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  // Bytes taken so far, while the connection lasts.
  uint64_t Progress() const { return progress_.load(); }
  // Whether the connection ended with a reset instead of an orderly close.
  bool EndedByReset() {
    if (thread_.joinable()) thread_.join();
    return reset_;
  }

 private:
  void Serve(int guardMs) {
    const auto start = std::chrono::steady_clock::now();
    if (!ReadableWithin(fd_, guardMs)) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::vector<char> buf(1 << 18);
    for (;;) {
      const int left = guardMs - ElapsedMs(start);
      if (left <= 0 || !ReadableWithin(conn, left)) break;
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        break;
      }
      got_.Add(buf.data(), static_cast<size_t>(n));
      progress_ += static_cast<uint64_t>(n);
    }
    ::close(conn);
  }
  int fd_ = -1;
  int port_ = 0;
  StreamHash got_;
  std::atomic<uint64_t> progress_{0};
  bool reset_ = false;
  std::thread thread_;
};

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/ambrel-scripts-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  // A file of the directory: its path here, and as the tool is to be given it.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A path as the tool takes it: Wine maps the Unix root to drive Z:.
std::string ToolPathOf(const std::string& path) {
  return WindowsTool() ? "Z:" + Replace(path, "/", "\\") : path;
}

// Writes size pseudo-random bytes (every value, NUL among them) to path.
StreamHash WriteNoise(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  StreamHash h;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::vector<char> piece(1 << 20);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      piece[i] = static_cast<char>(x >> 56);
    }
    out.write(piece.data(), static_cast<std::streamsize>(n));
    h.Add(piece.data(), n);
    left -= n;
  }
  return out.good() ? h : StreamHash{};
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sanitizers map shadow memory the tool's own use would drown in.
bool ToolIsInstrumented() {
  std::ifstream in(ToolBin(), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* mark : {"__asan_init", "__tsan_init", "__ubsan_handle"})
    if (image.find(mark) != std::string::npos) return true;
  return false;
}

// ---- exit status ------------------------------------------------------------------

// Where the payload goes.
enum class Dst {
  Answers,     // a peer that answers at the bind port
  Replies,     // a peer that answers on the sending socket only
  Silent,      // a sink that takes it and says nothing
  Closed,      // a port nothing holds
  SynDropped,  // a TCP port whose SYNs are dropped
  OutOfRange,  // 70000
};

struct StatusCase {
  const char* Name;
  bool Udp;
  Dst To;
  std::vector<std::string> Extra;  // {B}: the bind port, {LONG}: a long wait
  int Status;
  std::string Key;  // the start of a line of the output ({B}: the bind port)
  bool BindTaken = false;
  std::string Data = "hello";
  // Run through sh ("$@" the tool, its status the script's) where stdout
  // is not the test's to read; empty Key then.
  std::string Script = {};
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.Name; }

const std::string kNoWait = "Warning: -e waits for nothing without a wait (-w)!";
const std::string kMissing = "/nonexistent-ambrel-dir/payload";

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, SaysWhetherTheAnswersCame) {
  const StatusCase& c = GetParam();
  const bool icmp = c.Udp && c.To == Dst::Closed &&
                    std::find(c.Extra.begin(), c.Extra.end(), "-r") != c.Extra.end();
  if (icmp && WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine passes no ICMP error to an unconnected UDP socket";
  PortHold bind;
  if (c.BindTaken && !c.Udp) bind.Listen();
  std::optional<Peer> peer;
  std::optional<UdpSink> udpSink;
  std::optional<TcpSink> tcpSink;
  std::optional<SynDropper> dropper;
  int dst = 0;
  switch (c.To) {
    case Dst::Answers:
    case Dst::Replies:
      peer.emplace(c.Udp, c.To == Dst::Answers ? Answer::ToBind : Answer::OnSocket, bind.Port());
      dst = peer->Port();
      break;
    case Dst::Silent:
      if (c.Udp)
        dst = udpSink.emplace().Port();
      else
        dst = tcpSink.emplace().Port();
      break;
    case Dst::Closed: dst = FreePort(); break;
    case Dst::SynDropped:
      dropper.emplace();
      if (!dropper->Ready()) GTEST_SKIP() << "a full accept queue does not drop SYNs here";
      dst = dropper->Port();
      break;
    case Dst::OutOfRange: dst = 70000; break;
  }
  std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                   "-b", bind.Text(), "-d", c.Data};
  if (c.Udp) args.push_back("-u");
  for (const std::string& a : c.Extra)
    args.push_back(Replace(a, "{LONG}", std::to_string(Scaled(20000))));
  // A taken bind port stays ours for the run.
  RunResult r;
  if (!c.Script.empty()) {
    ShellRun sh(c.Script, args, bind);
    r = RunAmbrel(sh.Args, sh.Opts);
  } else {
    r = RunAmbrel(args, c.BindTaken ? RunOptions{} : Holding(bind));
  }
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitStatus, c.Status) << r.Out;
  if (c.Key.empty()) return;
  const std::string key = Replace(c.Key, "{B}", bind.Text());
  EXPECT_NE(r.Out.find(Eol() + key), std::string::npos) << "no line " << key << " in\n" << r.Out;
  EXPECT_EQ(r.Out.rfind(kTitle + Eol(), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, ExitStatus,
    ::testing::Values(
        StatusCase{"UdpAnswerCame",
                   true,
                   Dst::Answers,
                   {"-e", "1", "-w", "{LONG}"},
                   0,
                   "Receive UDP response"},
        StatusCase{"TcpAnswerCame",
                   false,
                   Dst::Answers,
                   {"--expect=1", "-w", "{LONG}"},
                   0,
                   "Receive TCP response"},
        StatusCase{"UdpReplyCountsWithR",
                   true,
                   Dst::Replies,
                   {"-r", "-e", "1", "-w", "{LONG}"},
                   0,
                   "Receive UDP reply"},
        StatusCase{"TcpReplyCountsWithR",
                   false,
                   Dst::Replies,
                   {"-r", "-e", "1", "-w", "{LONG}"},
                   0,
                   "Receive TCP reply"},
        StatusCase{
            "ZeroExpectedCameAtOnce", true, Dst::Silent, {"-e", "0", "-w", "{LONG}"}, 0, "UDP ("},
        StatusCase{"ReplyUnseenWithoutR", true, Dst::Replies, {"-e", "1", "-w", "300"}, 1, "UDP ("},
        StatusCase{"FewerThanExpected",
                   true,
                   Dst::Answers,
                   {"-e", "2", "-w", "300"},
                   1,
                   "Receive UDP response"},
        StatusCase{"NoAnswer", false, Dst::Silent, {"-e", "1", "-w", "300"}, 1, "TCP ("},
        StatusCase{"NoWait", true, Dst::Silent, {"-e", "1"}, 1, kNoWait},
        StatusCase{"NoWaitZeroExpected", false, Dst::Silent, {"-e", "0", "-w", "0"}, 1, kNoWait},
        StatusCase{"CountNotANumber",
                   true,
                   Dst::Silent,
                   {"-e", "one", "-w", "300"},
                   2,
                   "Error: expected count not valid!"},
        StatusCase{"CountNegative",
                   true,
                   Dst::Silent,
                   {"--expect=-1", "-w", "300"},
                   2,
                   "Error: expected count not valid!"},
        StatusCase{"ConnectTimeOutNotANumber",
                   false,
                   Dst::Silent,
                   {"-c", "soon", "-e", "1", "-w", "300"},
                   2,
                   "Error: connect time-out not valid!"},
        StatusCase{"UdpBindPortTaken",
                   true,
                   Dst::Silent,
                   {"-e", "1", "-w", "300"},
                   2,
                   "Warning: cannot listen on port {B}: Address already in use",
                   true},
        StatusCase{"TcpBindPortTakenAnswerOnSocket",
                   false,
                   Dst::Replies,
                   {"-r", "-e", "1", "-w", "{LONG}"},
                   2,
                   "Warning: cannot listen on port {B}: Address already in use",
                   true},
        StatusCase{"InvalidHex",
                   true,
                   Dst::Silent,
                   {"-x", "-e", "1", "-w", "300"},
                   2,
                   "Error: hex value not valid!",
                   false,
                   "zz"},
        StatusCase{"FileNotFound",
                   false,
                   Dst::Silent,
                   {"-f", kMissing, "-e", "1", "-w", "300"},
                   2,
                   "Error: cannot open " + kMissing + ": No such file or directory"},
        StatusCase{"PortOutOfRange",
                   true,
                   Dst::OutOfRange,
                   {"-e", "1", "-w", "300"},
                   2,
                   "Error: Other Winsock error (10109)"},
        StatusCase{"Refused",
                   false,
                   Dst::Closed,
                   {"-e", "1", "-w", "300"},
                   2,
                   "Error: Connection refused"},
        // A UDP destination that refuses (ICMP port unreachable, seen with
        // -r) fails the run at once, as a TCP refusal does.
        StatusCase{"UdpRefusedWithR",
                   true,
                   Dst::Closed,
                   {"-r", "-e", "1", "-w", "{LONG}"},
                   2,
                   "Error: Connection refused"},
        StatusCase{"UdpRefusedWithRWithoutExpectIsZero",
                   true,
                   Dst::Closed,
                   {"-r", "-w", "300"},
                   0,
                   "Error: Connection refused"},
        StatusCase{"ConnectTimedOut",
                   false,
                   Dst::SynDropped,
                   {"-c", "500", "-e", "1", "-w", "300"},
                   2,
                   "Error: Connection timed out"},
        // An answer counts once it is written; a reader may leave once it
        // has what it needed.
        StatusCase{"AnswerNotWritten",
                   true,
                   Dst::Answers,
                   {"-e", "1", "-w", "{LONG}"},
                   2,
                   "",
                   false,
                   "hello",
                   "exec \"$@\" >/dev/full"},
        StatusCase{"ReaderLeavesAfterTheAnswer",
                   true,
                   Dst::Answers,
                   {"-j", "-e", "1", "-w", "{LONG}"},
                   0,
                   "",
                   false,
                   "hello",
                   "s=$( { { \"$@\" 3>&-; echo $? >&3; } | grep -q '\"answer\"'; } 3>&1 ); "
                   "exit \"$s\""},
        StatusCase{"OutputFailureWithoutExpectIsZero",
                   true,
                   Dst::Answers,
                   {"-w", "300"},
                   0,
                   "",
                   false,
                   "hello",
                   "exec \"$@\" >/dev/full"},
        StatusCase{"FailureWithoutExpectIsZero",
                   false,
                   Dst::Closed,
                   {"-w", "300"},
                   0,
                   "Error: Connection refused"},
        StatusCase{"NoAnswerWithoutExpectIsZero", true, Dst::Silent, {"-w", "300"}, 0, "UDP ("}),
    [](const auto& info) { return std::string(info.param.Name); });

// -e 1 with a long wait against a peer that answers at once: the run ends
// with the answer, not with the wait (a hang guard, not a time limit).
TEST(ExpectedAnswers, EndTheWait) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    PortHold bind;
    Peer peer(udp, Answer::ToBind, bind.Port());
    std::vector<std::string> args = ToolArgs(peer.Port(), bind.Port(), Scaled(20000), udp);
    args.insert(args.end(), {"-e", "1"});
    RunOptions opts = Holding(bind);
    opts.TimeoutMs = Scaled(60000);
    RunResult r = RunAmbrel(args, opts);
    ExpectCleanExit(r);
    EXPECT_LT(r.Seconds, ScaledSeconds(10)) << "the wait went on after the answer";
    ParsedOutput p = ParseOutput(r.Out);
    ASSERT_EQ(p.Reports.size(), 1u) << r.Out;
    EXPECT_EQ(p.Reports[0].Data, "re:hello");
  }
}

// ---- payloads from files ------------------------------------------------------------

// A 100 MiB file over TCP arrives whole, and the tool streams it: its peak
// resident size stays far below the file's.
TEST(PayloadFile, LargeFileOverTcpArrivesWholeInConstantMemory) {
  const uint64_t kSize = 100ull << 20;
  TempDir dir;
  const std::string path = dir.File("large.bin");
  const StreamHash sent = WriteNoise(path, kSize);
  ASSERT_EQ(sent.Bytes, kSize) << "cannot write " << path;
  HashingSink sink(Scaled(120000));
  PortHold bind;
  RunOptions opts = Holding(bind);
  opts.TimeoutMs = Scaled(120000);
  RunResult r = RunAmbrel({"-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b", bind.Text(),
                           "-f", ToolPathOf(path)},
                          opts);
  ExpectCleanExit(r);
  EXPECT_TRUE(sink.Received() == sent)
      << "bytes differ or are missing: " << sink.Received().Bytes << " of " << kSize;
  EXPECT_EQ(r.Out, kTitle + Eol() + "TCP (" + std::to_string(SendLinePort(r.Out, "TCP")) +
                       ")://127.0.0.1:" + std::to_string(sink.Port()) + " [" + ToolPathOf(path) +
                       ": 104857600 bytes]" + Eol());
  if (UnderEmulator()) return;  // the emulator's memory, not the tool's
  if (ToolIsInstrumented()) return;
  EXPECT_LT(r.PeakRssKiB, 8 * 1024) << "peak RSS in KiB";
}

// "-f -" streams standard input, here a pipe of more than its buffer holds.
TEST(PayloadFile, StandardInputThroughAPipe) {
  const uint64_t kSize = 3u << 20;
  TempDir dir;
  const std::string path = dir.File("stdin.bin");
  const StreamHash sent = WriteNoise(path, kSize);
  ASSERT_EQ(sent.Bytes, kSize);
  HashingSink sink(Scaled(60000));
  PortHold bind;
  ShellRun run("cat '" + path + "' | \"$@\"",
               {"-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b", bind.Text(), "-f", "-"},
               bind);
  RunResult r = RunAmbrel(run.Args, run.Opts);
  ExpectCleanExit(r);
  EXPECT_TRUE(sink.Received() == sent) << "got " << sink.Received().Bytes << " bytes of " << kSize;
  EXPECT_EQ(r.Out, kTitle + Eol() + "TCP (" + std::to_string(SendLinePort(r.Out, "TCP")) +
                       ")://127.0.0.1:" + std::to_string(sink.Port()) +
                       " [-: " + std::to_string(kSize) + " bytes]" + Eol());
}

// With -x the file holds hex text; with -u it is one datagram.
TEST(PayloadFile, HexTextFile) {
  TempDir dir;
  const std::string path = dir.File("payload.hex");
  WriteText(path, "68 65 6c 6C 6f 00\n");  // the odd last character is not looked at
  const std::string want("hello\0", 6);
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    UdpSink usink;
    TcpSink tsink;
    const int dst = udp ? usink.Port() : tsink.Port();
    std::vector<std::string> args = {"-x", "-a", "127.0.0.1",     "-p", std::to_string(dst), "-b",
                                     "0",  "-f", ToolPathOf(path)};
    if (udp) args.push_back("-u");
    RunResult r = RunTool(args);
    const std::string proto = udp ? "UDP" : "TCP";
    EXPECT_EQ(r.Out, kTitle + Eol() + proto + " (" + std::to_string(SendLinePort(r.Out, proto)) +
                         ")://127.0.0.1:" + std::to_string(dst) + " [" + ToolPathOf(path) +
                         ": 6 bytes]" + Eol());
    if (udp) {
      UdpSink::Datagram d;
      ASSERT_TRUE(usink.Receive(d, Scaled(2000)));
      EXPECT_EQ(d.Data, want);
    } else {
      std::vector<TcpSink::Conn> conns = tsink.WaitConnections(1, Scaled(5000));
      ASSERT_EQ(conns.size(), 1u);
      EXPECT_EQ(conns[0].Data, want);
    }
  }
}

// Hex text is decoded as it is read: a file of any size streams in
// constant memory, /dev/zero is invalid at once (and "0" is sent, as for
// -d), and invalid text past the first piece cuts the payload with a reset.
TEST(PayloadFile, HexTextStreams) {
  TempDir dir;
  const std::string path = dir.File("large.hex");
  constexpr uint64_t kBytes = 16u << 20;  // 48 MiB of text
  StreamHash want;
  {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    uint64_t x = 0x9e3779b97f4a7c15ull;
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < kBytes; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const auto b = static_cast<unsigned char>(x >> 56);
      const char c = static_cast<char>(b);
      want.Add(&c, 1);
      line += kDigits[b >> 4];
      line += kDigits[b & 15];
      line += (i % 32 == 31) ? '\n' : ' ';
      if (line.size() >= (1u << 16)) {
        out << line;
        line.clear();
      }
    }
    out << line;
    ASSERT_TRUE(out.good());
  }
  HashingSink sink(Scaled(120000));
  PortHold bind;
  RunOptions opts = Holding(bind);
  opts.TimeoutMs = Scaled(120000);
  RunResult r = RunAmbrel({"-x", "-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b",
                           bind.Text(), "-f", ToolPathOf(path)},
                          opts);
  ExpectCleanExit(r);
  EXPECT_TRUE(sink.Received() == want) << "got " << sink.Received().Bytes << " of " << kBytes;
  EXPECT_EQ(r.Out, kTitle + Eol() + "TCP (" + std::to_string(SendLinePort(r.Out, "TCP")) +
                       ")://127.0.0.1:" + std::to_string(sink.Port()) + " [" + ToolPathOf(path) +
                       ": " + std::to_string(kBytes) + " bytes]" + Eol());
  if (!UnderEmulator() && !ToolIsInstrumented()) {
    EXPECT_LT(r.PeakRssKiB, 8 * 1024) << "peak RSS in KiB";
  }

  if (!WindowsTool()) {
    SCOPED_TRACE("/dev/zero");
    TcpSink zeroSink;
    RunResult z = RunAmbrel({"-x", "-a", "127.0.0.1", "-p", std::to_string(zeroSink.Port()), "-b",
                             "0", "-f", "/dev/zero", "-e", "1", "-w", "1"});
    EXPECT_EQ(z.ExitStatus, 2);
    EXPECT_EQ(z.Out, kTitle + Eol() + "Error: hex value not valid!" + Eol() + "TCP (" +
                         std::to_string(SendLinePort(z.Out, "TCP")) + ")://127.0.0.1:" +
                         std::to_string(zeroSink.Port()) + " [/dev/zero: 1 byte]" + Eol());
    std::vector<TcpSink::Conn> conns = zeroSink.WaitConnections(1, Scaled(5000));
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].Data, "0");
  }

  SCOPED_TRACE("invalid past the first piece");
  const std::string late = dir.File("late.hex");
  WriteText(late, std::string(200000, '0') + "zz");
  HashingSink cutSink(Scaled(60000));
  RunResult c = RunAmbrel({"-x", "-a", "127.0.0.1", "-p", std::to_string(cutSink.Port()), "-b", "0",
                           "-f", ToolPathOf(late), "-e", "1", "-w", "1"});
  EXPECT_EQ(c.ExitStatus, 2);
  EXPECT_EQ(c.Out, kTitle + Eol() + "Error: hex value not valid!" + Eol());
  EXPECT_TRUE(cutSink.EndedByReset()) << "a cut payload must not look whole";
  EXPECT_LE(cutSink.Received().Bytes, 100000u);
}

// A source that cannot be read gives no connection at all, and standard
// input closed at the start is a read error, not an empty payload.
TEST(PayloadFile, UnreadableSourceSendsNothing) {
  if (WindowsTool()) GTEST_SKIP() << "a directory does not open there, and Wine holds stdin";
  if (UnderEmulator()) GTEST_SKIP() << "the emulator's own descriptors take the closed numbers";
  TempDir dir;
  const std::string folder = dir.File("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char* Name;
    bool Udp;
    bool StdinClosed;
    const char* Wait;
  };
  const Case kCases[] = {{"directory", false, false, "300"},
                         {"stdin closed, tcp, wait", false, true, "300"},
                         {"stdin closed, tcp, no wait", false, true, "0"},
                         {"stdin closed, udp, wait", true, true, "300"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    TcpSink tcp;
    UdpSink udp;
    PortHold bind;
    const int dst = c.Udp ? udp.Port() : tcp.Port();
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                     "-b", bind.Text(), "-e", "1",
                                     "-w", c.Wait,      "-f", c.StdinClosed ? "-" : folder};
    if (c.Udp) args.push_back("-u");
    ShellRun shell(c.StdinClosed ? "exec \"$@\" <&-" : "exec \"$@\"", args, bind);
    RunResult r = RunAmbrel(shell.Args, shell.Opts);
    EXPECT_EQ(r.ExitStatus, 2) << r.Out;
    const std::string what = c.StdinClosed ? "-: Bad file descriptor" : folder + ": Is a directory";
    EXPECT_EQ(Lines(r.Out).back(), "Error: cannot read " + what);
    EXPECT_EQ(CountOf(r.Out, "://"), 0u) << "no send line";
    UdpSink::Datagram d;
    EXPECT_FALSE(udp.Receive(d, 200)) << "a datagram went out";
    EXPECT_TRUE(tcp.WaitConnections(1, 200).empty()) << "a connection was made";
  }
}

// A file one byte beyond the largest datagram is refused by the system, and
// nothing goes out.
TEST(PayloadFile, UdpFileBeyondTheLargestDatagram) {
  TempDir dir;
  const std::string path = dir.File("big.bin");
  WriteText(path, std::string(65508, 'd'));
  UdpSink sink;
  RunResult r = RunTool({"-u", "-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b", "0",
                         "-f", ToolPathOf(path)});
  EXPECT_EQ(r.Out, kTitle + Eol() + "Error: Message too long" + Eol());
  UdpSink::Datagram d;
  EXPECT_FALSE(sink.Receive(d, 200));
}

// ---- connect time-out -----------------------------------------------------------------

// -c 500 against a port whose SYNs are dropped: the run gives up with an
// error line instead of waiting for the system's own time-out (minutes).
TEST(ConnectTimeout, GivesUpOnDroppedSyns) {
  SynDropper dst;
  if (!dst.Ready()) GTEST_SKIP() << "a full accept queue does not drop SYNs here";
  RunOptions opts;
  opts.TimeoutMs = Scaled(60000);
  RunResult r = RunAmbrel(
      {"-c", "500", "-a", "127.0.0.1", "-p", std::to_string(dst.Port()), "-b", "0", "-d", "hello"},
      opts);
  ExpectCleanExit(r);
  EXPECT_EQ(r.Out, kTitle + Eol() + "Error: Connection timed out" + Eol());
  EXPECT_LT(r.Seconds, ScaledSeconds(10)) << "the time-out did not end the connect";
}

// The title goes out with the first line when that line follows at once;
// a connect that waits must not hold it back meanwhile: one watched for a
// time-out (-c), and one the system makes blocking (no wait, no -c).
TEST(ConnectTimeout, TitleIsOutWhileTheConnectWaits) {
  SynDropper dst;
  if (!dst.Ready()) GTEST_SKIP() << "a full accept queue does not drop SYNs here";
  const std::vector<std::string> watched = {"-c", std::to_string(Scaled(60000))};
  for (const auto& extra : {watched, std::vector<std::string>{}}) {
    SCOPED_TRACE(extra.empty() ? "blocking connect" : "watched connect");
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst.Port()),
                                     "-b", "0",         "-d", "hello"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    opts.TimeoutMs = Scaled(60000);
    BackgroundRun run(args, opts);
    const bool titled = run.WaitForOut(kTitle + Eol(), Scaled(10000));
    const bool stillConnecting = !run.Exited(0);
    run.Kill();
    RunResult r = run.Finish();
    EXPECT_TRUE(titled) << r.Out;
    EXPECT_TRUE(stillConnecting) << "the connect ended early: " << r.Out;
  }
}

// ---- interrupts before the wait ---------------------------------------------------

// Where the run is when the interrupt comes: each place may wait for good.
enum class Place {
  Connect,         // SYNs dropped: a connect of about two minutes
  ConnectBounded,  // the same with -c longer than the test
  FifoRead,        // -f of a FIFO nobody writes to
  UdpFifoRead,     // the same over UDP
  StdinRead,       // -f - of a pipe that stays open and empty
  EndlessSend,     // -f /dev/zero to a peer that reads it all
  LargeFileSend,   // -f of a regular file (sparse, 64 GiB) to a peer that reads it all
};

struct InterruptCase {
  const char* Name;
  Place Where;
  int Signal;
  bool Json = false;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.Name; }

// The first SIGINT or SIGTERM of a run with a wait ends it wherever it is:
// at once, by that signal, with nothing sent (or a cut payload ended by a
// reset), and with JSON's end event as its last line.
class InterruptBeforeTheWait : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptBeforeTheWait, EndsTheRunAtOnce) {
  if (WindowsTool()) GTEST_SKIP() << "Wine does not hand signals to the program";
  const InterruptCase& c = GetParam();
  const bool udp = c.Where == Place::UdpFifoRead;
  PortHold bind;
  std::optional<SynDropper> dropper;
  std::optional<HashingSink> sink;
  TempDir dir;
  const std::string fifo = dir.File("stalled.fifo");
  std::vector<std::string> args = {"-a",        "127.0.0.1", "-b",
                                   bind.Text(), "-w",        std::to_string(Scaled(600000))};
  if (udp) args.push_back("-u");
  if (c.Json) args.push_back("-j");
  int dst = FreePort();
  std::string script;
  switch (c.Where) {
    case Place::Connect:
    case Place::ConnectBounded:
      dropper.emplace();
      if (!dropper->Ready()) GTEST_SKIP() << "a full accept queue does not drop SYNs here";
      dst = dropper->Port();
      args.insert(args.end(), {"-d", "hello"});
      if (c.Where == Place::ConnectBounded)
        args.insert(args.end(), {"-c", std::to_string(Scaled(600000))});
      break;
    case Place::FifoRead:
    case Place::UdpFifoRead:
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      args.insert(args.end(), {"-f", fifo});
      break;
    case Place::StdinRead:
      // Open for reading and writing: the tool holds the only writer.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      script = "exec 3<>'" + fifo + "'; exec \"$@\" <&3 3<&-";
      args.insert(args.end(), {"-f", "-"});
      break;
    case Place::EndlessSend:
      dst = sink.emplace(Scaled(60000)).Port();
      args.insert(args.end(), {"-f", "/dev/zero"});
      break;
    case Place::LargeFileSend: {
      // Sent by the system straight from the file where it can: in pieces,
      // an interrupt seen between them.
      const std::string large = dir.File("large.bin");
      const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      const bool sized = ::ftruncate(fd, off_t{64} << 30) == 0;
      ::close(fd);
      if (!sized) GTEST_SKIP() << "no room for a sparse 64 GiB file here";
      dst = sink.emplace(Scaled(60000)).Port();
      args.insert(args.end(), {"-f", large});
      break;
    }
  }
  args.insert(args.end(), {"-p", std::to_string(dst)});
  RunOptions opts = Holding(bind);
  std::vector<std::string> runArgs = args;
  if (!script.empty()) {
    ShellRun shell(script, args, bind);
    runArgs = shell.Args;
    opts = shell.Opts;
  }
  opts.TimeoutMs = Scaled(60000);
  BackgroundRun run(runArgs, opts);
  // The receive service is up before any of these places is reached.
  ASSERT_TRUE(WaitBound(udp ? "udp" : "tcp", bind.Port(), Scaled(10000)));
  if (sink) {
    ASSERT_TRUE(WaitUntil([&] { return sink->Progress() >= (64u << 20); }, Scaled(30000)))
        << "the send did not get going";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(::kill(run.Pid(), c.Signal), 0);
  const bool ended = run.Exited(Scaled(10000));
  if (!ended) (void)::kill(run.Pid(), SIGKILL);
  RunResult r = run.Finish();
  ASSERT_TRUE(ended) << "the first interrupt did not end the run";
  EXPECT_EQ(r.Signal, c.Signal) << "exit status " << r.ExitStatus;
  EXPECT_EQ(r.Err, "");
  const std::vector<std::string> lines = Lines(r.Out);
  if (c.Json) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("{\"event\":\"end\",", 0), 0u) << r.Out;
    EXPECT_EQ(CountOf(r.Out, "\"event\":\"send\""), 0u) << r.Out;
  } else {
    EXPECT_EQ(r.Out, kTitle + Eol()) << "nothing but the title: no send line, no error";
  }
  if (sink) {
    const uint64_t atEnd = sink->Progress();
    EXPECT_TRUE(sink->EndedByReset()) << "a cut payload must not look whole";
    std::printf("[ figures  ] %llu MiB sent in all\n",
                static_cast<unsigned long long>(atEnd >> 20));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, InterruptBeforeTheWait,
    ::testing::Values(InterruptCase{"Connect", Place::Connect, SIGINT},
                      InterruptCase{"ConnectJson", Place::Connect, SIGTERM, true},
                      InterruptCase{"ConnectBounded", Place::ConnectBounded, SIGTERM},
                      InterruptCase{"FifoRead", Place::FifoRead, SIGINT},
                      InterruptCase{"UdpFifoRead", Place::UdpFifoRead, SIGTERM, true},
                      InterruptCase{"StdinRead", Place::StdinRead, SIGINT},
                      InterruptCase{"EndlessSend", Place::EndlessSend, SIGINT},
                      InterruptCase{"LargeFileSend", Place::LargeFileSend, SIGINT},
                      InterruptCase{"LargeFileSendJson", Place::LargeFileSend, SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- JSON Lines --------------------------------------------------------------------------

// Whether text is one JSON value and nothing else (RFC 8259; UTF-8 taken
// as it is).
class JsonCheck {
 public:
  static bool Valid(const std::string& text) {
    JsonCheck c(text);
    return c.Value() && (c.Blanks(), c.at_ == text.size());
  }

 private:
  explicit JsonCheck(const std::string& t) : t_(t) {}
  bool Eat(char c) {
    Blanks();
    if (at_ < t_.size() && t_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Blanks() {
    while (at_ < t_.size() &&
           (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r'))
      ++at_;
  }
  bool Word(const char* w) {
    const std::string s(w);
    if (t_.compare(at_, s.size(), s) != 0) return false;
    at_ += s.size();
    return true;
  }
  bool Digits() {
    const size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool Number() {
    (void)Eat('-');
    if (at_ < t_.size() && t_[at_] == '0')
      ++at_;
    else if (!Digits())
      return false;
    if (at_ < t_.size() && t_[at_] == '.' && (++at_, !Digits())) return false;
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (at_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= t_.size()) return false;
      const char e = t_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at_)
          if (at_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[at_]))) return false;
      } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
        return false;
      }
    }
    return false;
  }
  bool Value() {
    Blanks();
    if (at_ >= t_.size()) return false;
    switch (t_[at_]) {
      case '{':
        ++at_;
        if (Eat('}')) return true;
        do {
          if (!String() || !Eat(':') || !Value()) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        ++at_;
        if (Eat(']')) return true;
        do {
          if (!Value()) return false;
        } while (Eat(','));
        return Eat(']');
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  const std::string& t_;
  size_t at_ = 0;
};

std::string EventOf(const std::string& line) {
  const std::string head = "{\"event\":\"";
  if (line.rfind(head, 0) != 0) return {};
  return line.substr(head.size(), line.find('"', head.size()) - head.size());
}

// A peer's bytes that would forge lines of text output cannot break a line
// of JSON: every line parses, send first, end last, the answer's bytes exact.
TEST(JsonLines, EveryLineParsesWhateverThePeerSends) {
  const std::string forged =
      "x\nError: Connection refused\r\n\"\\\0\x1b[2J\x7f\xff\xc0\x80\xed\xa0\x80\xe2\x82"s;
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    PortHold bind;
    Peer peer(udp, Answer::ToBind, bind.Port(), forged);
    std::vector<std::string> args = ToolArgs(peer.Port(), bind.Port(), Scaled(20000), udp);
    args.insert(args.end(), {"-j", "-e", "1"});
    RunResult r = RunTool(args, Holding(bind));
    ASSERT_GE(r.Out.size(), Eol().size());
    EXPECT_EQ(r.Out.substr(r.Out.size() - Eol().size()), Eol()) << "the last line is not whole";
    std::vector<std::string> lines = Lines(r.Out);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::vector<std::string> events;
    for (const std::string& line : lines) {
      EXPECT_TRUE(JsonCheck::Valid(line)) << line;
      events.push_back(EventOf(line));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"send", "answer", "end"})) << r.Out;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(",\"via\":\"bind\","), std::string::npos) << lines[1];
    std::string hex = Hex(forged);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    EXPECT_NE(
        lines[1].find(",\"bytes\":" + std::to_string(forged.size()) + ",\"hex\":\"" + hex + "\","),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(",\"answers\":1,\"dropped\":0,"), std::string::npos) << lines[2];
  }
}

}  // namespace
