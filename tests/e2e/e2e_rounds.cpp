// Waiting for what matters and many rounds: --match over datagrams and over
// a reply stream cut anywhere, -n with its send lines, its answers by round
// and its closing figures, against loopback peers of the test's own. Every
// peer thread ends within its bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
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

// The number after "key": in a JSON line; -1 if it has none.
double Field(const std::string& line, const std::string& key) {
  const std::string head = "\"" + key + "\":";
  const size_t at = line.find(head);
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + head.size());
}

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

// ---- -n and -i ---------------------------------------------------------------------

// Five rounds against a peer that leaves the third unanswered: five send
// lines, four answers, and the figures say one of five was lost.
TEST(Rounds, OneOfFiveLost) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    PortHold bind;
    std::optional<UdpResponder> up;
    std::optional<TcpResponder> tp;
    if (udp) {
      UdpResponder::Options o;
      o.Drop = {3};
      o.Expected = 5;
      up.emplace(o);
    } else {
      tp.emplace(5, std::vector<std::string>{"pong"}, 3);
    }
    const int dst = udp ? up->Port() : tp->Port();
    RunResult r =
        RunTool(Args(dst, bind, udp, {"-r", "-n", "5", "-i", "100", "-w", "500"}), Holding(bind));
    const std::string proto = udp ? "UDP" : "TCP";
    EXPECT_EQ(CountOf(r.Out, Eol() + proto + " ("), 5u) << r.Out;
    EXPECT_EQ(CountOf(r.Out, Eol() + "Receive " + proto + " reply" + Eol() +
                                 "From IP:127.0.0.1 Port:" + std::to_string(dst) + " "),
              4u)
        << r.Out;
    const std::vector<std::string> lines = Lines(r.Out);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_TRUE(std::regex_match(last, std::regex("Rounds: 5 sent, 4 answered, 20\\.0% loss, rtt "
                                                  "min/median/p90/p99/max ([0-9]+\\.[0-9]{3}/){4}"
                                                  "[0-9]+\\.[0-9]{3} ms")))
        << last;
    EXPECT_EQ(CountOf(r.Out, "Rounds: "), 1u);
  }
}

// Each answer carries its round, and its ms is measured from that round's
// send: at least the peer's own delay before answering, and not much more.
TEST(Rounds, JsonRoundsAndTimesAgreeWithThePeer) {
  PortHold bind;
  UdpResponder::Options o;
  o.DelayStepMs = 40;  // answer n waits 40 n ms, well within the interval
  o.Expected = 4;
  UdpResponder peer(o);
  RunResult r =
      RunTool(Args(peer.Port(), bind, true, {"-j", "-r", "-n", "4", "-i", "400", "-w", "1000"}),
              Holding(bind));
  const std::vector<std::string> sends = JsonEvents(r.Out, "send");
  ASSERT_EQ(sends.size(), 4u) << r.Out;
  for (size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(Field(sends[i], "round"), i + 1.0);
  const std::vector<std::string> answers = JsonEvents(r.Out, "answer");
  const std::vector<UdpResponder::Stamp> stamps = peer.Stamps();
  ASSERT_EQ(answers.size(), 4u) << r.Out;
  ASSERT_EQ(stamps.size(), 4u);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i]);
    EXPECT_EQ(Field(answers[i], "round"), i + 1.0);
    const double held =
        std::chrono::duration<double, std::milli>(stamps[i].Out - stamps[i].In).count();
    const double ms = Field(answers[i], "ms");
    EXPECT_GE(ms, held);
    EXPECT_LT(ms, held + Scaled(300));  // a generous bound for a busy machine
    EXPECT_EQ(answers[i].find("\"match\""), std::string::npos);  // none asked for
  }
  const std::vector<std::string> end = JsonEvents(r.Out, "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(Field(end[0], "rounds_sent"), 4);
  EXPECT_EQ(Field(end[0], "rounds_answered"), 4);
  EXPECT_EQ(Field(end[0], "loss_percent"), 0);
  EXPECT_GE(Field(end[0], "rtt_max_ms"), Field(end[0], "rtt_median_ms"));
  EXPECT_GE(Field(end[0], "rtt_median_ms"), Field(end[0], "rtt_min_ms"));
}

// The exit status of rounds with -e: 0 when every round got its answers,
// 1 when one did not (refused rounds among them: the rounds go on), 2 when
// the run could not do what was asked.
TEST(Rounds, ExitStatusJudgesEveryRound) {
  struct Case {
    const char* Name;
    bool Udp;
    bool Refusing;  // a port nothing holds
    std::vector<int> Drop;
    std::vector<std::string> Extra;
    int Status;
    std::string Key;
  };
  const Case cases[] = {
      {"all answered", true, false, {}, {"-e", "1"}, 0, "Rounds: 3 sent, 3 answered, 0.0% loss"},
      {"one lost", true, false, {2}, {"-e", "1"}, 1, "Rounds: 3 sent, 2 answered, 33.3% loss"},
      {"match in each", true, false, {}, {"-m", "re:"}, 0, "Rounds: 3 sent, 3 answered"},
      {"match in none", true, false, {}, {"-m", "KO"}, 1, "Rounds: 3 sent, 0 answered"},
      {"without -e", true, false, {2}, {}, 0, "Rounds: 3 sent, 2 answered"},
      {"udp refused", true, true, {}, {"-e", "1"}, 1, "Rounds: 3 sent, 0 answered, 100.0% loss"},
      {"tcp refused", false, true, {}, {"-e", "1"}, 1, "Rounds: 3 sent, 0 answered, 100.0% loss"},
      {"invalid interval",
       true,
       false,
       {},
       {"-e", "1", "-i", "soon"},
       2,
       "Error: interval not valid!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Wine passes no ICMP error to an unconnected UDP socket.
    if (c.Udp && c.Refusing && WindowsTool() && UnderEmulator()) continue;
    PortHold bind;
    std::optional<UdpResponder> peer;
    int dst = FreePort();
    if (!c.Refusing) {
      UdpResponder::Options o;
      o.Drop = c.Drop;
      o.Expected = c.Key.rfind("Error", 0) == 0 ? 0 : 3;
      dst = peer.emplace(o).Port();
    }
    std::vector<std::string> args =
        Args(dst, bind, c.Udp, {"-r", "-n", "3", "-i", "100", "-w", "400"});
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    RunResult r = RunAmbrel(args, Holding(bind));
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, c.Status) << r.Out;
    EXPECT_NE(r.Out.find(Eol() + c.Key), std::string::npos) << r.Out;
    if (c.Refusing) {
      EXPECT_EQ(CountOf(r.Out, "Error: Connection refused"), 3u) << r.Out;
    }
  }
}

// An interrupt ends the rounds: what came is shown, then the figures of the
// rounds sent so far, and the run ends by that signal.
TEST(Rounds, InterruptEndsThemWithTheFigures) {
  if (WindowsTool()) GTEST_SKIP() << "Wine does not hand signals to the program";
  PortHold bind;
  UdpResponder::Options o;
  o.Expected = 2;
  UdpResponder peer(o);
  RunOptions opts = Holding(bind);
  opts.TimeoutMs = Scaled(60000);
  BackgroundRun run(Args(peer.Port(), bind, true, {"-r", "-n", "1000", "-i", "200", "-w", "100"}),
                    opts);
  ASSERT_TRUE(
      run.WaitForOut([](const std::string& out) { return CountOf(out, "Receive UDP reply") >= 2; },
                     Scaled(20000)));
  ASSERT_EQ(::kill(run.Pid(), SIGINT), 0);
  const bool ended = run.Exited(Scaled(10000));
  if (!ended) (void)::kill(run.Pid(), SIGKILL);
  RunResult r = run.Finish();
  ASSERT_TRUE(ended) << "the interrupt did not end the rounds";
  EXPECT_EQ(r.Signal, SIGINT);
  const std::vector<std::string> lines = Lines(r.Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("Rounds: [0-9]+ sent, 2 answered, .*")))
      << r.Out;
}

}  // namespace
