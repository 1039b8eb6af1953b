// Waiting for what matters: --match over datagrams and over a reply stream
// cut anywhere, against loopback peers of the test's own. Every peer thread
// ends within its bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
#include "timing.h"
#include "tool_output.h"
#include "tool_under_test.h"

namespace {

using namespace testing_support;
using posix::BoundLoopbackSocket;
using posix::ReadableWithin;
using Clock = std::chrono::steady_clock;

std::vector<std::string> JsonEvents(const std::string& out, const std::string& event) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(out))
    if (line.rfind("{\"event\":\"" + event + "\"", 0) == 0) found.push_back(line);
  return found;
}

// ---- peers -----------------------------------------------------------------------

// Answers each datagram on its own socket, as a server does, or at the bind
// port; leaves unanswered the ones whose number (from 1) is in Drop, and
// answers the others after Delay(n) ms. Records when each came and when its
// answer went out.
class UdpResponder {
 public:
  struct Options {
    std::vector<int> Drop;
    int DelayStepMs = 0;  // the nth answer waits n times this
    int ToBind = 0;       // answer at this port instead of the sender's
    // Sent for each datagram, one after the other (default: "re:" + it).
    std::vector<std::string> Answers;
    size_t Expected = 0;  // datagrams to take before it ends
  };
  explicit UdpResponder(Options o) : o_(std::move(o)) {
    fd_ = BoundLoopbackSocket(SOCK_DGRAM);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UdpResponder() {
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  struct Stamp {
    Clock::time_point In, Out;
  };
  // Once the tool has ended: every datagram's times.
  std::vector<Stamp> Stamps() {
    std::lock_guard<std::mutex> g(lock_);
    return stamps_;
  }

 private:
  void Serve() {
    const auto until = Clock::now() + std::chrono::milliseconds(Scaled(20000));
    char buf[512];
    for (size_t n = 1; n <= o_.Expected && Clock::now() < until; ++n) {
      if (!ReadableWithin(fd_, Scaled(10000))) return;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t got =
          ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) return;
      Stamp s{Clock::now(), {}};
      bool drop = false;
      for (int d : o_.Drop) drop = drop || d == static_cast<int>(n);
      if (!drop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.DelayStepMs * n));
        std::vector<std::string> answers = o_.Answers;
        if (answers.empty()) answers.push_back("re:" + std::string(buf, static_cast<size_t>(got)));
        s.Out = Clock::now();
        for (const std::string& a : answers) {
          if (&a != &answers.front()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (o_.ToBind != 0)
            (void)UdpSendTo(o_.ToBind, a);
          else
            (void)::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      std::lock_guard<std::mutex> g(lock_);
      stamps_.push_back(s);
    }
  }
  Options o_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::vector<Stamp> stamps_;
  std::thread thread_;
};

// Takes connections one after the other; on each, answers the first data
// with blocks (a pause between them, so that they come as blocks of their
// own), unless its number (from 1) is drop; then waits for the tool to close.
class TcpResponder {
 public:
  TcpResponder(size_t connections, std::vector<std::string> blocks, int drop = 0)
      : blocks_(std::move(blocks)), drop_(drop), expected_(connections) {
    fd_ = BoundLoopbackSocket(SOCK_STREAM);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TcpResponder() {
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int guard = Scaled(10000);
    for (size_t n = 1; n <= expected_; ++n) {
      if (!ReadableWithin(fd_, guard)) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[512];
      if (ReadableWithin(conn, guard) && ::recv(conn, buf, sizeof(buf), 0) > 0 &&
          static_cast<int>(n) != drop_) {
        for (size_t i = 0; i < blocks_.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
          (void)SendBounded(conn, blocks_[i], guard);
        }
      }
      (void)ReadAll(conn, guard);  // until the tool closes it
      ::close(conn);
    }
  }
  std::vector<std::string> blocks_;
  int drop_;
  size_t expected_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::vector<std::string> Args(int dst, PortHold& bind, bool udp,
                              std::initializer_list<std::string> more) {
  std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                   "-b", bind.Text(), "-d", "ping"};
  if (udp) args.push_back("-u");
  args.insert(args.end(), more);
  return args;
}

// ---- --match -----------------------------------------------------------------------

// A reply whose pattern is cut between two blocks at each of its bytes is
// matched once, in the block where it ends, and ends the wait there.
TEST(MatchAnswers, PatternSplitOverTwoBlocksAtEveryByte) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n<html>hello";
  const std::string pattern = "</html>";
  for (size_t cut = 1; cut < pattern.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    PortHold bind;
    TcpResponder peer(1, {head + pattern.substr(0, cut), pattern.substr(cut) + "\r\n"});
    RunResult r = RunTool(Args(peer.Port(), bind, false,
                               {"-r", "-j", "-m", pattern, "-w", std::to_string(Scaled(20000))}),
                          Holding(bind));
    const std::vector<std::string> answers = JsonEvents(r.Out, "answer");
    EXPECT_EQ(CountOf(r.Out, "\"match\":true"), 1u) << r.Out;
    ASSERT_FALSE(answers.empty()) << r.Out;
    // The block that completes it is the last one shown: the wait ended there.
    EXPECT_NE(answers.back().find("\"match\":true"), std::string::npos) << r.Out;
    EXPECT_LT(r.Seconds, ScaledSeconds(10)) << "the wait went on after the match";
  }
}

// Answers that do not match are shown and do not count; the one that
// matches does, whichever answer it is.
TEST(MatchAnswers, CountsOnlyTheAnswersThatHoldIt) {
  struct Case {
    const char* Name;
    std::vector<std::string> Extra;
    int Status;
    std::string Matches;  // the "match" of each answer in turn
  };
  const Case cases[] = {
      {"later answer", {"-m", "OK"}, 0, "fft"},
      {"hex", {"-M", "4f 4b"}, 0, "fft"},
      {"two asked, one came", {"-m", "OK", "-e", "2"}, 1, "fft"},
      {"none matches", {"-m", "KO"}, 1, "fff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PortHold bind;
    // Three answers at the bind port, the last one "all OK".
    UdpResponder::Options o;
    o.ToBind = bind.Port();
    o.Expected = 1;
    o.Answers = {"wait", "still", "all OK"};
    UdpResponder peer(o);
    std::vector<std::string> args = Args(peer.Port(), bind, true, {"-j", "-w", "1500"});
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    RunResult r = RunAmbrel(args, Holding(bind));
    EXPECT_EQ(r.ExitStatus, c.Status) << r.Out;
    std::string flags;
    for (const std::string& a : JsonEvents(r.Out, "answer"))
      flags += a.find("\"match\":true") != std::string::npos ? 't' : 'f';
    EXPECT_EQ(flags, c.Matches) << r.Out;
  }
}

}  // namespace
