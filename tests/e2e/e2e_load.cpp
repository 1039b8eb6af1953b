// Load and fault runs of the built tool: many peers, floods, a closed
// stdout, a low descriptor limit and third-party peers. Loopback only; every
// loop is bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_common.h"
#include "launcher.h"
#include "loopback_peers.h"
#include "ports.h"
#include "system_sockets.h"
#include "timing.h"
#include "tool_output.h"
#include "tool_under_test.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHelloLine = " hello" + Eol();

// Opens n connections to the bind port, one after another on this thread
// (loopback connects complete in the kernel's backlog), and keeps them open.
struct Crowd {
  std::vector<int> Fds;
  std::vector<int> Ports;
  Crowd(int port, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = TcpConnect(port);
      if (fd < 0) break;
      Fds.push_back(fd);
      Ports.push_back(LocalPortOf(fd));
    }
  }
  ~Crowd() {
    for (int fd : Fds) close(fd);
  }
};

RunOptions LongRun(PortHold& bind, double scale = TimeScale()) {
  RunOptions o;
  o.TimeoutMs = static_cast<int>(60000 * scale);
  return Holding(bind, o);
}

// When the tool's listener on port has taken every connection queued there
// (checked for up to timeoutMs): run seconds, or -1.
double AllAccepted(BackgroundRun& run, int port, int timeoutMs) {
  if (!WaitUntil([&] { return PendingAccepts(port) == 0; }, timeoutMs)) return -1;
  return run.Elapsed();
}

// Every peer port of the crowd reported exactly once, with its data.
void ExpectEachOnce(const std::vector<PrintedReport>& reports,
                    const std::map<int, std::string>& dataByPort) {
  std::map<int, int> seen;
  for (const PrintedReport& r : reports) {
    auto it = dataByPort.find(r.Port);
    if (it == dataByPort.end()) continue;
    ++seen[r.Port];
    EXPECT_EQ(r.Data, it->second) << "port " << r.Port;
    EXPECT_EQ(r.Ip, "127.0.0.1");
  }
  size_t missing = 0, twice = 0;
  for (const auto& [port, data] : dataByPort) {
    if (seen[port] == 0) ++missing;
    if (seen[port] > 1) ++twice;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
}

// ---- many TCP peers -------------------------------------------------------------

// Milliseconds from now to run second at, plus extra seconds; at least 0.
int MsUntil(BackgroundRun& run, double at, double extra = 0) {
  return std::max(0, static_cast<int>((at + extra - run.Elapsed()) * 1000));
}

// "1.234 s" from since to at, or "not at all" when at is unknown (< 0).
std::string Since(double at, double since) {
  if (at < 0) return "not at all";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f s", at - since);
  return buf;
}

bool ReportsIn(BackgroundRun& run, size_t n, int timeoutMs) {
  return run.WaitForOut(
      [&](const std::string& out) { return CountOf(out, "Receive TCP response") >= n; }, timeoutMs);
}

TEST(TcpLoad, FiveHundredSimultaneousPeersEachReportedOnce) {
  const size_t kPeers = 500;
  EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
    TcpSink sink;
    PortHold bind;
    const int waitMs = t.Ms(4000);
    BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), waitMs, false), LongRun(bind, t.Scale));
    auto sent = run.WaitForStamp(kHelloLine, t.Ms(10000));
    ASSERT_TRUE(sent) << run.Out();
    const double waitEnds = sent->After + waitMs / 1000.0;  // at the earliest
    // All connected first, so every worker is alive at once, then the tokens.
    Crowd crowd(bind.Port(), kPeers);
    ASSERT_EQ(crowd.Fds.size(), kPeers);
    std::map<int, std::string> tokens;
    for (size_t i = 0; i < kPeers; ++i) {
      ASSERT_EQ(SendBounded(crowd.Fds[i], Token(i), 1000), 16u);
      tokens[crowd.Ports[i]] = Token(i);
    }
    // Once the listener has taken every connection, each worker has its
    // data and reports at once; when that was late in the wait, missing
    // reports may just not have been due.
    const double accepted = AllAccepted(run, bind.Port(), MsUntil(run, waitEnds));
    const bool all = ReportsIn(run, kPeers, MsUntil(run, waitEnds, t.Seconds(1.0)));
    t.SlowIf(!all && (accepted < 0 || accepted + t.Seconds(1.0) > waitEnds),
             "the listener took the last peer " + Since(accepted, sent->After) +
                 " after the send line, in a wait of " + std::to_string(waitMs) + " ms");
    RunResult r = run.Finish();
    if (t.TooSlow) return;
    ExpectCleanExit(r);
    ParsedOutput p = ParseOutput(r.Out);
    EXPECT_TRUE(p.Malformed.empty()) << p.Malformed.size() << " malformed";
    EXPECT_EQ(p.Reports.size(), kPeers);
    ExpectEachOnce(p.Reports, tokens);
    EXPECT_EQ(p.Other.size(), 2u);  // the title and the send line, whole
  })) << "the machine was too slow for every run";
}

// Stalled peers are reported with empty data once their second is up; a run
// whose wait ends while workers still wait for data ends at once regardless.
TEST(TcpLoad, TwoHundredStalledPeersReportedAfterASecondAndRunEndsOnTime) {
  const size_t kPeers = 200;
  const int kWaitMs = 3000;
  EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
    // Room for 200 workers to start one by one and each wait its second;
    // starting them is slow under ThreadSanitizer on a busy machine, which
    // the run measures and the next run allows for.
    const int waitMs = t.Ms(kWaitMs);
    TcpSink sink;
    PortHold bind;
    // ThreadSanitizer's runtime sleeps a second at exit while other threads
    // live, which the late workers below are; that is not the tool's time.
    ShellRun sh(
        "export TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}atexit_sleep_ms=0\""
        " && exec \"$@\"",
        ToolArgs(sink.Port(), bind.Port(), waitMs, false), bind, t.Scale);
    BackgroundRun run(sh.Args, sh.Opts);
    auto sent = run.WaitForStamp(kHelloLine, t.Ms(10000));
    ASSERT_TRUE(sent) << run.Out();
    // Late stallers connect this close to the earliest end of the wait:
    // their workers are still waiting for data when it ends.
    const double lateAt = sent->After + waitMs / 1000.0 - 0.3;
    auto connectAt = Clock::now();
    const double connectFrom = run.Elapsed();
    Crowd stalled(bind.Port(), kPeers);
    ASSERT_EQ(stalled.Fds.size(), kPeers);
    // A worker's second runs from its accept: every report is due a second
    // after the listener has taken the last connection, which must leave
    // that second (and some) before the late stallers come.
    const double acceptBy = lateAt - 1.0 - t.Seconds(0.5);
    if (AllAccepted(run, bind.Port(), MsUntil(run, acceptBy)) < 0) {
      const long pending = PendingAccepts(bind.Port());
      const double taken = static_cast<double>(kPeers) - static_cast<double>(pending);
      const double took = run.Elapsed() - connectFrom;
      t.SlowIf(true, "the listener took " + std::to_string(static_cast<long>(taken)) + " of " +
                         std::to_string(kPeers) + " peers in " + Since(took, 0) +
                         ", in a wait of " + std::to_string(waitMs) + " ms");
      // At that pace, all of them, each's second and the same room again
      // (within reason: a stuck listener is no reason to wait minutes).
      if (pending >= 0 && taken > 0) {
        const double need = (connectFrom - sent->After) + took * kPeers / taken +
                            (waitMs / 1000.0 - (acceptBy - sent->After));
        t.NextScale = std::min(1.25 * need / (kWaitMs / 1000.0), 4 * t.Scale);
      }
      return;
    }
    if (run.WaitForOut("Receive TCP response", MsUntil(run, lateAt))) {
      EXPECT_GE(Clock::now() - connectAt, 900ms);
    }
    EXPECT_TRUE(ReportsIn(run, kPeers, MsUntil(run, lateAt)));
    std::this_thread::sleep_for(std::chrono::milliseconds(MsUntil(run, lateAt)));
    const double lateConnect = run.Elapsed();
    Crowd late(bind.Port(), 20);
    RunResult r = run.Finish();
    ExpectCleanExit(r);
    // Waiting for the late workers would end the run no sooner than a
    // second after they connected.
    EXPECT_LT(r.Seconds, lateConnect + 1.0) << late.Fds.size() << " late peers";

    ParsedOutput p = ParseOutput(r.Out);
    EXPECT_TRUE(p.Malformed.empty());
    std::map<int, std::string> empty;
    for (int port : stalled.Ports) empty[port] = "";
    ExpectEachOnce(p.Reports, empty);
    EXPECT_EQ(p.Reports.size(), kPeers);
  })) << "the machine was too slow for every run";
}

// ---- UDP flood -------------------------------------------------------------------

TEST(UdpLoad, FloodOfDatagramsNeitherCrashesNorDelaysTheEnd) {
  const int kDatagrams = 100000;
  const int waitMs = Scaled(2000);
  UdpSink sink;
  PortHold bind;
  BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), waitMs, true), LongRun(bind));
  auto sentLine = run.WaitForStamp(kHelloLine, Scaled(10000));
  ASSERT_TRUE(sentLine) << run.Out();

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bind.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = Clock::now();
  int sent = 0;
  for (int i = 0; i < kDatagrams && Clock::now() - start < 5s; ++i) {
    char buf[32];
    int n = std::snprintf(buf, sizeof(buf), "seq-%08d", i);
    if (sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
        n)
      ++sent;
  }
  close(fd);
  // Within the wait: every datagram is then printed or counted as lost.
  const bool floodInWait = run.Elapsed() < sentLine->After + waitMs / 1000.0;
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  EXPECT_GT(sent, 0);
  // Timed from the send line, after which the wait begins.
  EXPECT_LT(r.Seconds - sentLine->Seen, waitMs / 1000.0 + ScaledSeconds(1.0));

  // Whatever got through is reported whole, once and in order.
  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty()) << p.Malformed.size() << " malformed";
  ASSERT_FALSE(p.Reports.empty());
  int last = -1;
  size_t outOfOrder = 0;
  for (const PrintedReport& rep : p.Reports) {
    int seq = -1;
    std::sscanf(rep.Data.c_str(), "seq-%d", &seq);
    if (seq <= last) ++outOfOrder;
    last = seq;
  }
  EXPECT_EQ(outOfOrder, 0u);
  // Title, send line and, if the system dropped any, the count of those.
  size_t lost = 0;
  if (p.Other.size() == 3u) {
    EXPECT_EQ(
        std::sscanf(p.Other[2].c_str(), "Warning: %zu answers lost, receive buffer full", &lost), 1)
        << p.Other[2];
  } else {
    EXPECT_EQ(p.Other.size(), 2u);
  }
#ifdef AMBREL_HAVE_SO_MEMINFO
  // (Not under an emulator: qemu-user hides the count from the tool.)
  if (floodInWait && !UnderEmulator()) {
    EXPECT_EQ(p.Reports.size() + lost, static_cast<size_t>(sent)) << "lost without a word";
  }
#endif
  std::printf("[ figures  ] %d datagrams sent, %zu reported, %zu counted as lost\n", sent,
              p.Reports.size(), lost);
}

// ---- a closed stdout ----------------------------------------------------------------

// The reader goes away after the first byte while answers keep arriving:
// writes fail, and the tool neither hangs nor dies of a broken pipe.
TEST(ClosedStdout, AnswersToAClosedStdoutDoNoHarm) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    PortHold bind;
    // The tool answers itself first (it sends to its own bind port); with
    // stdout gone its send line cannot be watched, so the peers start once
    // the bind port is open and the wait has most likely begun.
    RunOptions opts = Holding(bind);
    opts.CloseStdoutAfterFirstByte = true;
    BackgroundRun run(ToolArgs(bind.Port(), bind.Port(), Scaled(800), udp), opts);
    ASSERT_TRUE(WaitBound(udp ? "udp" : "tcp", bind.Port(), Scaled(10000)));
    std::this_thread::sleep_for(100ms);
    if (udp) {
      for (int i = 0; i < 200; ++i) UdpSendTo(bind.Port(), "answer " + std::to_string(i));
    } else {
      Crowd crowd(bind.Port(), 50);
      for (int fd : crowd.Fds) SendBounded(fd, "answer", 500);
      std::this_thread::sleep_for(200ms);
    }
    RunResult r = run.Finish();
    ExpectCleanExit(r);
    EXPECT_LT(r.Seconds, ScaledSeconds(5.0));  // hang guard
  }
}

// ---- a low descriptor limit ---------------------------------------------------------

// Under "ulimit -n 32" stalled peers use up the descriptors; connections
// that queue meanwhile are taken once workers finish, none lost, none twice.
TEST(LowDescriptorLimit, LaterPeersServedOnceDescriptorsFreeUp) {
  if (UnderEmulator())
    GTEST_SKIP() << "the emulator's own descriptors would count against the limit";
  if (ToolHasVptrCheck()) GTEST_SKIP() << "UBSan's vptr check cannot run out of descriptors";
  const size_t kStalled = 40, kTalking = 60;
  EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
    const int waitMs = t.Ms(3500);
    TcpSink sink;
    PortHold bind;
    ShellRun sh("ulimit -n 32 && exec \"$@\"", ToolArgs(sink.Port(), bind.Port(), waitMs, false),
                bind, t.Scale);
    BackgroundRun run(sh.Args, sh.Opts);
    auto sent = run.WaitForStamp(kHelloLine, t.Ms(10000));
    ASSERT_TRUE(sent) << run.Out();
    const double waitEnds = sent->After + waitMs / 1000.0;  // at the earliest
    std::ifstream limits("/proc/" + std::to_string(run.Pid()) + "/limits");
    std::string limitsText((std::istreambuf_iterator<char>(limits)),
                           std::istreambuf_iterator<char>());
    ASSERT_NE(limitsText.find("Max open files            32 "), std::string::npos) << limitsText;

    Crowd stalled(bind.Port(), kStalled);
    std::this_thread::sleep_for(100ms);
    Crowd talking(bind.Port(), kTalking);
    ASSERT_EQ(stalled.Fds.size(), kStalled);
    ASSERT_EQ(talking.Fds.size(), kTalking);
    std::map<int, std::string> expected;
    for (size_t i = 0; i < kStalled; ++i) expected[stalled.Ports[i]] = "";
    for (size_t i = 0; i < kTalking; ++i) {
      EXPECT_EQ(SendBounded(talking.Fds[i], Token(i), 1000), 16u);
      expected[talking.Ports[i]] = Token(i);
    }
    // Stalled workers hold descriptors a second each, so the listener takes
    // the last peers late; every report is due a second after that at most.
    const double accepted = AllAccepted(run, bind.Port(), MsUntil(run, waitEnds));
    const bool all = ReportsIn(run, kStalled + kTalking, MsUntil(run, waitEnds, t.Seconds(1.0)));
    t.SlowIf(!all && (accepted < 0 || accepted + 1.0 + t.Seconds(0.5) > waitEnds),
             "the listener took the last peer " + Since(accepted, sent->After) +
                 " after the send line, in a wait of " + std::to_string(waitMs) + " ms");
    RunResult r = run.Finish();
    if (t.TooSlow) return;
    ExpectCleanExit(r);
    ParsedOutput p = ParseOutput(r.Out);
    EXPECT_TRUE(p.Malformed.empty());
    ExpectEachOnce(p.Reports, expected);
    EXPECT_EQ(p.Reports.size(), kStalled + kTalking);
  })) << "the machine was too slow for every run";
}

// ---- socat as the device under test -------------------------------------------------

// socat receives the payload and delivers it to the tool's bind port, as a
// device that answers would.
TEST(SocatResponder, AnswerFromSocatIsPrinted) {
  const char* kSocat = "/usr/bin/socat";
  if (access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    PortHold dst;   // socat's, until it starts
    PortHold bind;  // the tool's
    std::string back = "127.0.0.1:" + bind.Text();
    std::vector<std::string> socatArgs =
        udp ? std::vector<std::string>{"-u", "UDP-RECV:" + dst.Text() + ",bind=127.0.0.1",
                                       "UDP-SENDTO:" + back}
            : std::vector<std::string>{
                  "-u", "TCP-LISTEN:" + dst.Text() + ",bind=127.0.0.1,reuseaddr", "TCP:" + back};
    RunOptions socatOpts = Holding(dst);
    socatOpts.Program = kSocat;
    BackgroundRun socat(socatArgs, socatOpts);
    ASSERT_TRUE(WaitBound(udp ? "udp" : "tcp", dst.Port(), Scaled(5000)));

    RunResult r = RunAmbrel(ToolArgs(dst.Port(), bind.Port(), Scaled(1500), udp), Holding(bind));
    ExpectCleanExit(r);
    ParsedOutput p = ParseOutput(r.Out);
    ASSERT_EQ(p.Other.size(), 2u) << r.Out;
    EXPECT_EQ(p.Other[0], kTitle);
    EXPECT_EQ(p.Other[1].rfind(udp ? "UDP (" : "TCP (", 0), 0u);
    EXPECT_TRUE(p.Malformed.empty());
    ASSERT_EQ(p.Reports.size(), 1u) << r.Out;
    EXPECT_EQ(p.Reports[0].Proto, udp ? "UDP" : "TCP");
    EXPECT_EQ(p.Reports[0].Ip, "127.0.0.1");
    EXPECT_GT(p.Reports[0].Port, 0);
    EXPECT_EQ(p.Reports[0].Data, "hello");
  }
}

}  // namespace
