// Hostile conditions around the built tool: closed standard descriptors, a
// storm of connections at the end of the wait, no thread or descriptor to
// spare, a stdout nobody reads, a destination that never reads, peers that
// reset. Nothing may be lost without a word, nothing may hang. Loopback (or
// a network namespace of the test's own) only; every loop is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

// The tool gives up on a send that makes no progress for this long.
constexpr double kSendStallSeconds = 10.0;

const std::string kHelloLine = " hello" + Eol();

// One report as "<ip> <port> <data>". A port may come round again once the
// tool has reset the connection that had it, so reports are compared as a
// sorted list of these, not by port.
using Sender = std::string;
Sender SenderOf(int port, const std::string& data) {
  return "127.0.0.1 " + std::to_string(port) + " " + data;
}
std::vector<Sender> Sorted(std::vector<Sender> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<Sender> Reported(const ParsedOutput& p) {
  std::vector<Sender> v;
  for (const PrintedReport& r : p.Reports)
    v.push_back(r.Ip + " " + std::to_string(r.Port) + " " + r.Data);
  return Sorted(v);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Raises this process's descriptor limit (inherited by the tool) to at
// least want; false if the hard limit is lower.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < want) return false;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  }
  return true;
}

// ---- closed standard descriptors --------------------------------------------

// CPU time of one run of the tool, which answers itself.
double CpuOfRun(const std::string& redirections, bool udp, int waitMs) {
  PortHold bind;
  ShellRun sh("exec \"$@\" " + redirections, ToolArgs(bind.Port(), bind.Port(), waitMs, udp), bind);
  RunResult r = RunAmbrel(sh.Args, sh.Opts);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  return r.CpuSeconds;
}

// Started with descriptors 0 and 1 (or all three) closed, the tool must not
// give them to its own pipes and sockets: its output would then go into its
// own wake-up and its service would spin for the whole wait.
TEST(ClosedStandardDescriptors, WaitStaysIdle) {
  if (UnderEmulator()) GTEST_SKIP() << "the emulator's own descriptors take the closed numbers";
  const int kWaitMs = Scaled(2000);
  // The same run with every descriptor open: what start-up and the wait
  // cost on this machine and build.
  const double idle = CpuOfRun(">/dev/null", false, kWaitMs);
  struct Case {
    const char* Redirections;
    bool Udp;
  } cases[] = {{"<&- >&-", false}, {"<&- >&- 2>&-", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Redirections) + (c.Udp ? " UDP" : " TCP"));
    const double cpu = CpuOfRun(c.Redirections, c.Udp, kWaitMs);
    std::printf("[ figures  ] %s: %.3f s CPU in a %d ms wait (all open: %.3f s)\n", c.Redirections,
                cpu, kWaitMs, idle);
    // A spinning service takes most of a core for the whole wait.
    EXPECT_LT(cpu, idle + 0.25 * kWaitMs / 1000.0);
  }
}

// With standard output closed, no descriptor the run makes may take its
// number: a connection to the destination there would carry the send line
// to the peer. -b 0 binds nothing, so that connection is the first
// descriptor the run makes.
TEST(ClosedStandardDescriptors, OutputNeverReachesThePeer) {
  if (UnderEmulator()) GTEST_SKIP() << "the emulator's own descriptors take the closed numbers";
  TcpSink peer;
  const char* redirections[] = {">&-", "<&- >&- 2>&-"};
  for (const char* r : redirections) {
    SCOPED_TRACE(r);
    PortHold bind;
    ShellRun sh(std::string("exec \"$@\" ") + r, ToolArgs(peer.Port(), 0, 0, false), bind);
    RunResult run = RunAmbrel(sh.Args, sh.Opts);
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitStatus, 0);
  }
  const auto conns = peer.WaitConnections(std::size(redirections), Scaled(10000));
  ASSERT_EQ(conns.size(), std::size(redirections));
  for (const auto& c : conns) EXPECT_EQ(c.Data, "hello");
}

// ---- a storm of connections at the end of the wait ---------------------------

// Peers connect at up to 10k a second from 400 ms before the end of the wait
// until the tool stops listening; every other one sends a token at once, the
// rest send nothing. (On a machine or build too slow for that rate, the
// storm slows down to what the tool reports.) Every token that was sent and acknowledged 100 ms
// before the end must be reported; the silent ones cannot be (their second
// is not up); and the run must end soon after its wait.
TEST(ConnectionStorm, AnswersSentBeforeTheEndAreAllReported) {
  const int kWaitMs = 1500;
  const double kRate = 10000;
  const size_t kInFlight = 500;  // tokens sent and not yet reported
  const size_t kMaxConnections = 6000;
  if (!RaiseDescriptorLimit(2 * kMaxConnections + 256))
    GTEST_SKIP() << "the descriptor limit is below " << 2 * kMaxConnections + 256;
  TcpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  RunOptions opts = Holding(bindHold);
  opts.TimeoutMs = Scaled(60000);
  BackgroundRun run(ToolArgs(sink.Port(), bind, kWaitMs, false), opts);
  auto sentLine = run.WaitForStamp(kHelloLine, Scaled(10000));
  ASSERT_TRUE(sentLine) << run.Out();
  // The wait began after the send line was written: it ends no sooner than
  // this, and the tokens owed a report are those well before.
  const double waitEnd = sentLine->After + kWaitMs / 1000.0;
  const double stormFrom = waitEnd - 0.4;
  const double owedUntil = waitEnd - 0.1;

  struct Peer {
    int Fd = -1;
    int Port = 0;
    bool Talks = false;
    bool Owed = false;  // token sent and acknowledged before owedUntil
  };
  std::vector<Peer> peers;
  peers.reserve(kMaxConnections);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bind));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (run.Elapsed() < stormFrom) std::this_thread::sleep_for(1ms);
  const double from = run.Elapsed();
  size_t refused = 0, tokensSent = 0, reportsSeen = 0;
  double countedAt = 0;
  for (size_t i = 0; i < kMaxConnections && run.Elapsed() < waitEnd + 1.0; ++i) {
    // At most kRate, and no faster than the tool reports: a build or a
    // machine too slow for the rate would otherwise only fill its queue.
    const double due = from + static_cast<double>(i) / kRate;
    if (run.Elapsed() < due)
      std::this_thread::sleep_for(std::chrono::duration<double>(due - run.Elapsed()));
    while (tokensSent > reportsSeen + kInFlight && run.Elapsed() < waitEnd + 1.0) {
      if (run.Elapsed() - countedAt >= 0.002) {
        reportsSeen = CountOf(run.Out(), "Receive TCP response");
        countedAt = run.Elapsed();
      } else {
        std::this_thread::sleep_for(500us);
      }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      close(fd);
      if (++refused >= 3) break;  // the tool has stopped listening
      continue;
    }
    Peer p;
    p.Fd = fd;
    p.Port = LocalPortOf(fd);
    p.Talks = i % 2 == 0;
    if (p.Talks) {
      const std::string token = Token(i);
      int unacked = -1;
      ++tokensSent;
      if (send(fd, token.data(), token.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
              static_cast<ssize_t>(token.size()) &&
          ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0)
        p.Owed = run.Elapsed() <= owedUntil;
    }
    peers.push_back(p);
  }
  RunResult r = run.Finish();
  for (const Peer& p : peers) close(p.Fd);
  ExpectCleanExit(r);

  // Ports come round again once the tool has reset a connection: reports
  // are matched by their token.
  ParsedOutput parsed = ParseOutput(r.Out);
  EXPECT_TRUE(parsed.Malformed.empty()) << parsed.Malformed.size() << " malformed";
  std::map<size_t, int> reported;  // peer index: times reported
  size_t silentReported = 0, wrongPort = 0, twice = 0;
  for (const PrintedReport& rep : parsed.Reports) {
    size_t i = 0;
    if (std::sscanf(rep.Data.c_str(), "tok-%zu", &i) != 1 || i >= peers.size()) {
      ++silentReported;
      continue;
    }
    if (++reported[i] == 2) ++twice;
    if (rep.Port != peers[i].Port) ++wrongPort;
  }
  size_t owed = 0, lost = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i].Owed) continue;
    ++owed;
    if (reported.count(i) == 0) ++lost;
  }
  const double late = r.Seconds - waitEnd;  // at most
  std::printf(
      "[ figures  ] %zu connections in %.0f ms, %zu tokens owed a report, "
      "%zu lost; run ended %.0f ms after the wait (at most)\n",
      peers.size(), (r.Seconds - from) * 1000, owed, lost, late * 1000);
  EXPECT_GT(owed, 100u) << "the storm did not get going";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(wrongPort, 0u);
  EXPECT_EQ(silentReported, 0u);
  // A hang guard: the end is measured as a benchmark, not here.
  EXPECT_LT(late, ScaledSeconds(1.0));
}

// ---- no thread to spare ----------------------------------------------------------

// A pids cgroup of the test's own (cgroup v2, or the v1 pids hierarchy),
// removed again at the end; empty Dir where the machine refuses.
struct PidsCgroup {
  std::string Dir;
  std::string Why;
  PidsCgroup() {
    const std::string name = "ambrel-test-" + std::to_string(getpid());
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"}) {
      const std::string dir = std::string(root) + "/" + name;
      if (mkdir(dir.c_str(), 0755) != 0) {
        Why += std::string(root) + ": " + std::strerror(errno) + "; ";
        continue;
      }
      if (access((dir + "/pids.max").c_str(), W_OK) == 0) {
        Dir = dir;
        return;
      }
      rmdir(dir.c_str());
      Why += std::string(root) + ": no pids controller; ";
    }
  }
  ~PidsCgroup() {
    if (Dir.empty()) return;
    // The tool has exited; its threads may take a moment to leave.
    WaitUntil([&] { return rmdir(Dir.c_str()) == 0 || errno != EBUSY; }, 5000);
  }
};

// Once the tool waits, its cgroup allows no further thread or process.
// Connections must still be served (on the thread that accepts them); a
// silent one may hold up the others, but none may be lost.
TEST(NoThreadToSpare, EveryConnectionIsStillReported) {
  if (UnderEmulator()) GTEST_SKIP() << "the emulator needs threads of its own";
  PidsCgroup cg;
  if (cg.Dir.empty()) GTEST_SKIP() << "no pids cgroup can be made here: " << cg.Why;
  const size_t kSilent = 3, kTalking = 20;
  const int waitMs = Scaled(3000);
  TcpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  ShellRun sh("echo $$ > " + cg.Dir + "/cgroup.procs && exec \"$@\"",
              ToolArgs(sink.Port(), bind, waitMs, false), bindHold);
  BackgroundRun run(sh.Args, sh.Opts);
  auto sentLine = run.WaitForStamp(kHelloLine, Scaled(10000));
  ASSERT_TRUE(sentLine) << run.Out();
  const std::string current = ReadFile(cg.Dir + "/pids.current");
  ASSERT_FALSE(current.empty());
  ASSERT_TRUE(WriteFile(cg.Dir + "/pids.max", current));

  std::vector<int> fds;
  std::vector<Sender> expected;
  for (size_t i = 0; i < kSilent + kTalking; ++i) {
    int fd = TcpConnect(bind);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const bool talks = i >= kSilent;
    if (talks) {
      EXPECT_EQ(SendBounded(fd, Token(i), 1000), 16u);
    }
    expected.push_back(SenderOf(LocalPortOf(fd), talks ? Token(i) : ""));
  }
  // The silent ones a second after they came, all before the wait ends.
  const int waitEndsIn =
      static_cast<int>((sentLine->After + waitMs / 1000.0 - run.Elapsed()) * 1000);
  EXPECT_TRUE(run.WaitForOut(
      [&](const std::string& out) {
        return CountOf(out, "Receive TCP response") >= expected.size();
      },
      std::max(0, waitEndsIn)));
  // Nothing could start a thread meanwhile.
  EXPECT_EQ(ReadFile(cg.Dir + "/pids.current"), current);
  RunResult r = run.Finish();
  for (int fd : fds) close(fd);
  ExpectCleanExit(r);
  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty());
  EXPECT_EQ(Reported(p), Sorted(expected)) << r.Out;
}

// ---- one descriptor to spare --------------------------------------------------

// The descriptors a TCP run holds during its wait: standard input, output
// and error, the wake-ups of the service and of interrupts (one descriptor
// each, or a pipe each where the system has no eventfd), the listener and
// the sending socket. Counted, as it depends on the build; 0 if unknown.
int DescriptorsOfARun(int sinkPort) {
  PortHold bind;
  BackgroundRun run(ToolArgs(sinkPort, bind.Port(), Scaled(3000), false), Holding(bind));
  if (!run.WaitForOut(kHelloLine, Scaled(10000))) return 0;
  int n = 0;
  std::error_code ec;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(run.Pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  run.Kill();
  return n;
}

// With one descriptor more than a run needs to start, peers are served one
// after another, all during the wait.
TEST(OneSpareDescriptor, PeersAreServedOneAfterAnother) {
  if (UnderEmulator())
    GTEST_SKIP() << "the emulator's own descriptors would count against the limit";
  if (ToolHasVptrCheck()) GTEST_SKIP() << "UBSan's vptr check cannot run out of descriptors";
  const int kWaitMs = Scaled(4000);
  const size_t kPeers = 20;
  TcpSink sink;
  const int kNeeded = DescriptorsOfARun(sink.Port());
  ASSERT_GT(kNeeded, 0) << "the descriptors of a run could not be counted";
  PortHold bindHold;
  const int bind = bindHold.Port();
  // Descriptors 3..9 that this process may pass on are closed first.
  ShellRun sh("exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ulimit -n " +
                  std::to_string(kNeeded + 1) + " && exec \"$@\"",
              ToolArgs(sink.Port(), bind, kWaitMs, false), bindHold);
  BackgroundRun run(sh.Args, sh.Opts);
  ASSERT_TRUE(run.WaitForOut(kHelloLine, Scaled(10000))) << run.Out() << run.Finish().Err;

  std::vector<int> fds;
  std::vector<Sender> expected;
  for (size_t i = 0; i < kPeers; ++i) {
    int fd = TcpConnect(bind);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SendBounded(fd, Token(i), 1000), 16u);
    fds.push_back(fd);
    expected.push_back(SenderOf(LocalPortOf(fd), Token(i)));
  }
  // All during the wait, which lasts at least kWaitMs from the start.
  const bool all = run.WaitForOut(
      [&](const std::string& out) { return CountOf(out, "Receive TCP response") >= kPeers; },
      std::max(0, static_cast<int>((kWaitMs / 1000.0 - run.Elapsed()) * 1000)));
  EXPECT_TRUE(all) << "reported during the wait: " << CountOf(run.Out(), "Receive TCP response")
                   << " of " << kPeers;
  RunResult r = run.Finish();
  for (int fd : fds) close(fd);
  ExpectCleanExit(r);
  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty());
  EXPECT_EQ(p.Other.size(), 2u) << r.Out;  // the title and the send line
  EXPECT_EQ(Reported(p), Sorted(expected)) << r.Out;
}

// ---- a full listen queue at the end of the wait -----------------------------------

// The connections the tool's listen queue holds before the system drops
// further ones: Linux queues one more than the backlog, which the tool asks
// to be SOMAXCONN and the system caps at net.core.somaxconn. 0 if unknown.
size_t ListenQueueCapacity() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long most = 0;
  if (!(in >> most) || most <= 0) return 0;
  return static_cast<size_t>(std::min<long>(most, SOMAXCONN)) + 1;
}

// The descriptor limit that leaves a TCP run, started with descriptors 3..9
// closed, no descriptor to spare during its wait: one above the highest
// number it holds below 10. Its own take the lowest free numbers, and
// descriptors inherited above the limit stay open but leave no room below
// it. 0 if unknown.
const std::string kCloseInherited = "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ";
int NoSpareDescriptorLimit(int sinkPort) {
  PortHold bind;
  ShellRun sh(kCloseInherited + "exec \"$@\"", ToolArgs(sinkPort, bind.Port(), Scaled(3000), false),
              bind);
  BackgroundRun run(sh.Args, sh.Opts);
  if (!run.WaitForOut(kHelloLine, Scaled(10000))) return 0;
  int highest = -1;
  std::error_code ec;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(run.Pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (fd < 10) highest = std::max(highest, fd);
  }
  run.Kill();
  return highest + 1;
}

// With no descriptor to spare during its wait the tool accepts nothing,
// and its listen queue fills to the last place with peers that each sent a
// token at once. All of them came during the wait: at its end (the sending
// socket has closed, one descriptor is free) the run takes the whole queue,
// and every token is reported, once.
TEST(FullListenQueue, EveryQueuedPeerIsReportedAtTheEnd) {
  if (UnderEmulator())
    GTEST_SKIP() << "the emulator's own descriptors would count against the limit";
  if (ToolHasVptrCheck()) GTEST_SKIP() << "UBSan's vptr check cannot run out of descriptors";
  const size_t capacity = ListenQueueCapacity();
  if (capacity == 0) GTEST_SKIP() << "net.core.somaxconn cannot be read";
  if (!RaiseDescriptorLimit(capacity + 256))
    GTEST_SKIP() << "the descriptor limit is below " << capacity + 256;
  TcpSink sink;
  const int limit = NoSpareDescriptorLimit(sink.Port());
  ASSERT_GT(limit, 0) << "the descriptors of a run could not be counted";
  PortHold bindHold;
  const int bind = bindHold.Port();
  const int waitMs = Scaled(3000);
  ShellRun sh(kCloseInherited + "ulimit -n " + std::to_string(limit) + " && exec \"$@\"",
              ToolArgs(sink.Port(), bind, waitMs, false), bindHold);
  BackgroundRun run(sh.Args, sh.Opts);
  auto sentLine = run.WaitForStamp(kHelloLine, Scaled(10000));
  ASSERT_TRUE(sentLine) << run.Out() << run.Finish().Err;
  const double waitEnd = sentLine->After + waitMs / 1000.0;

  std::vector<int> fds;
  std::vector<Sender> expected;
  for (size_t i = 0; i < capacity && run.Elapsed() < waitEnd; ++i) {
    const int fd = TcpConnect(bind);
    if (fd < 0) break;
    fds.push_back(fd);
    if (SendBounded(fd, Token(i), 1000) != 16u) break;
    expected.push_back(SenderOf(LocalPortOf(fd), Token(i)));
  }
  const long queued = PendingAccepts(bind);
  const bool inTime = run.Elapsed() < waitEnd;
  RunResult r = run.Finish();
  for (int fd : fds) close(fd);
  ASSERT_TRUE(inTime) << "the queue was not full before the wait ended";
  ASSERT_EQ(expected.size(), capacity);
  EXPECT_EQ(queued, static_cast<long>(capacity)) << "the tool took connections during its wait";
  ExpectCleanExit(r);
  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty());
  const std::vector<Sender> got = Reported(p), want = Sorted(expected);
  std::vector<Sender> lost;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  EXPECT_EQ(got.size(), capacity);
  EXPECT_EQ(lost.size(), 0u) << "first lost: " << (lost.empty() ? "" : lost.front());
}

// ---- a stdout nobody reads -------------------------------------------------------

// Bytes queued at a UDP port of this machine ("rx_queue" of /proc/net/udp),
// and the datagrams the system dropped there; -1 if no socket is bound.
struct UdpQueue {
  long Bytes = -1;
  long Drops = 0;
};
UdpQueue QueueAt(int port) {
  UdpQueue q;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, pointer;
    long drops = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >>
          ref >> pointer >> drops))
      continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    q.Bytes = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    q.Drops = drops;
  }
  return q;
}

// Sends datagrams "seq-00000000" on to the tool's bind port until count are
// out or the run is until seconds old; returns how many went. Paced by what
// waits in the tool's socket, so that the system itself never has to drop
// one.
int SendPaced(int bind, int count, BackgroundRun& run, double until) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bind));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  while (sent < count && run.Elapsed() < until) {
    UdpQueue q = QueueAt(bind);
    if (q.Bytes < 0 || q.Bytes > 32768) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (int k = 0; k < 50 && sent < count; ++k) {
      char buf[32];
      int n = std::snprintf(buf, sizeof(buf), "seq-%08d", sent);
      if (sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) != n)
        break;
      ++sent;
    }
  }
  close(fd);
  return sent;
}

// The reports are the datagrams seq-0.. in order, whole.
void ExpectSequence(const ParsedOutput& p, size_t n) {
  EXPECT_TRUE(p.Malformed.empty()) << p.Malformed.size() << " malformed";
  ASSERT_EQ(p.Reports.size(), n) << "datagrams lost";
  for (size_t i = 0; i < n; ++i) {
    char want[32];
    std::snprintf(want, sizeof(want), "seq-%08zu", i);
    if (p.Reports[i].Data != want) {
      ADD_FAILURE() << "report " << i << " is " << p.Reports[i].Data;
      break;
    }
  }
}

// Nobody reads the tool's stdout for 3 s around its wait. Receiving must go
// on meanwhile: every datagram that reached the bind port during the wait
// is printed, whole and in order, once stdout moves again.
TEST(StalledStdout, EveryDatagramIsPrintedInOrder) {
  const int kWaitMs = Scaled(2000);
  const int kDatagrams = 20000;
  UdpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  ShellRun sh("\"$@\" | { sleep " + std::to_string(kWaitMs / 1000 + 1) + "; exec cat; }",
              ToolArgs(sink.Port(), bind, kWaitMs, true), bindHold);
  BackgroundRun run(sh.Args, sh.Opts);
  // The send line cannot be seen: the port being bound says the tool runs.
  ASSERT_TRUE(WaitBound("udp", bind, Scaled(10000)));
  // The wait ends no sooner than kWaitMs after the start.
  const int sent = SendPaced(bind, kDatagrams, run, kWaitMs / 1000.0 - 0.2);
  const long drops = QueueAt(bind).Drops;
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  std::printf("[ figures  ] %d datagrams sent during the wait, %zu printed\n", sent,
              CountOf(r.Out, "Receive UDP response"));
  ASSERT_EQ(drops, 0) << "the system dropped datagrams: the pacing failed";
  // The pacing waits for the tool to take what is queued: a tool that
  // stops receiving while stdout is stalled takes few.
  EXPECT_GT(sent, 1000) << "the tool took few datagrams during the wait";

  ParsedOutput p = ParseOutput(r.Out);
  ASSERT_EQ(p.Other.size(), 2u) << p.Other.back();  // title and send line
  EXPECT_EQ(p.Other[1].rfind("UDP (", 0), 0u) << p.Other[1];
  ExpectSequence(p, static_cast<size_t>(sent));
}

// ---- a stdout left non-blocking ------------------------------------------------

// A parent may leave O_NONBLOCK set on a pipe it shares with the tool: a full
// pipe then refuses writes (EAGAIN), which means "later", not "closed". A
// slow reader still gets every answer, whole and in order.
TEST(NonBlockingStdout, SlowReaderGetsEveryAnswer) {
  const int kWaitMs = Scaled(3000);
  const int kDatagrams = 5000;
  UdpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  RunOptions opts = Holding(bindHold);
  opts.NonBlockingStdout = true;
  opts.StdoutReadPauseMs = 10;  // 400 KB/s at most: the pipe fills
  BackgroundRun run(ToolArgs(sink.Port(), bind, kWaitMs, true), opts);
  ASSERT_TRUE(WaitBound("udp", bind, Scaled(10000)));
  const int sent = SendPaced(bind, kDatagrams, run, kWaitMs / 1000.0 - 0.5);
  const long drops = QueueAt(bind).Drops;
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  ASSERT_EQ(drops, 0) << "the system dropped datagrams: the pacing failed";
  ASSERT_EQ(sent, kDatagrams) << "the machine was too slow to send them during the wait";

  ParsedOutput p = ParseOutput(r.Out);
  ASSERT_EQ(p.Other.size(), 2u) << p.Other.back();  // title and send line
  ExpectSequence(p, static_cast<size_t>(sent));
}

// ---- interrupts -------------------------------------------------------------------

// Wine turns a signal into no console control event: a Windows build is
// ended by it, not interrupted.
constexpr char kNoSignalsUnderWine[] = "Wine does not hand signals to the program";

// A run that waits long, with stdout held unread, and kAnswers datagrams
// taken by the tool: more than the pipe holds, so most wait in the tool.
struct StalledRun {
  static constexpr int kAnswers = 3000;
  static constexpr int kWaitMs = 600000;
  UdpSink Sink;
  PortHold BindHold;
  int Bind = BindHold.Port();
  std::unique_ptr<BackgroundRun> Run;

  void Start(bool json = false) {
    RunOptions opts = Holding(BindHold);
    opts.HoldStdout = true;
    opts.TimeoutMs = Scaled(60000);
    std::vector<std::string> args = ToolArgs(Sink.Port(), Bind, kWaitMs, true);
    if (json) args.push_back("-j");
    Run = std::make_unique<BackgroundRun>(args, opts);
    ASSERT_TRUE(WaitBound("udp", Bind, Scaled(10000)));
    ASSERT_EQ(SendPaced(Bind, kAnswers, *Run, ScaledSeconds(30)), kAnswers);
    ASSERT_TRUE(WaitUntil([&] { return QueueAt(Bind).Bytes == 0; }, Scaled(10000)));
    ASSERT_EQ(QueueAt(Bind).Drops, 0) << "the system dropped datagrams: the pacing failed";
  }
  // Sends sig and waits until the tool has stopped receiving (its port is
  // closed), which it does first.
  void Interrupt(int sig) {
    ASSERT_EQ(kill(Run->Pid(), sig), 0);
    ASSERT_TRUE(WaitUntil([&] { return QueueAt(Bind).Bytes < 0; }, Scaled(10000)))
        << "the tool still receives";
  }
};

// The answers' data of JSON Lines, in order, and every other line.
ParsedOutput ParseJson(const std::vector<std::string>& lines) {
  const std::string answer = "{\"event\":\"answer\",";
  const std::string text = ",\"text\":\"";
  ParsedOutput p;
  for (const std::string& line : lines) {
    if (line.rfind(answer, 0) != 0) {
      p.Other.push_back(line);
      continue;
    }
    const size_t at = line.find(text);
    if (at == std::string::npos) {
      p.Malformed.push_back(line);
      continue;
    }
    const size_t from = at + text.size();
    p.Reports.push_back({"UDP", "127.0.0.1", 0, line.substr(from, line.find('"', from) - from)});
  }
  return p;
}

// With stdout stalled, the first SIGINT or SIGTERM of the wait: the tool
// stops receiving, writes what it can for a second, counts the rest in one
// warning line, and ends by that signal, as the shell expects. The warning
// is the last line of text; JSON ends with its end event, which counts the
// answers written.
class FirstInterrupt : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(FirstInterrupt, EveryAnswerIsPrintedOrCounted) {
  if (WindowsTool()) GTEST_SKIP() << kNoSignalsUnderWine;
  const auto [sig, json] = GetParam();
  StalledRun t;
  ASSERT_NO_FATAL_FAILURE(t.Start(json));
  ASSERT_NO_FATAL_FAILURE(t.Interrupt(sig));
  // Past the tool's second, the reader comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + Scaled(1000)));
  t.Run->ReadStdout();
  RunResult r = t.Run->Finish();
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Signal, sig) << "exit status " << r.ExitStatus;
  EXPECT_EQ(r.Err, "");

  const std::vector<std::string> lines = Lines(r.Out);
  ParsedOutput p = json ? ParseJson(lines) : ParseOutput(r.Out);
  // Text: title, send line, warning. JSON: send, warning, end.
  ASSERT_EQ(p.Other.size(), 3u) << r.Out.substr(0, 300);
  ASSERT_GE(lines.size(), 3u);
  const std::string& warning = json ? lines[lines.size() - 2] : lines.back();
  const std::string head = json ? "{\"event\":\"warning\",\"message\":\"" : "Warning: ";
  size_t counted = 0;
  char plural = 0;
  ASSERT_EQ(std::sscanf(warning.c_str(), (head + "%zu answer%c not written, interrupted").c_str(),
                        &counted, &plural),
            2)
      << "warning: " << warning;
  EXPECT_EQ(warning, head + std::to_string(counted) + (counted == 1 ? " answer" : " answers") +
                         " not written, interrupted" + (json ? "\"}" : ""));
  if (json) {
    EXPECT_EQ(
        lines.back().rfind("{\"event\":\"end\",\"answers\":" + std::to_string(p.Reports.size()) +
                               ",\"dropped\":0,\"wait_ms\":" + std::to_string(StalledRun::kWaitMs) +
                               ",\"elapsed_ms\":",
                           0),
        0u)
        << "last line: " << lines.back();
  }
  std::printf("[ figures  ] %zu answers printed, %zu counted\n", p.Reports.size(), counted);
  // Printed in order up to where the writing stopped; the rest is counted.
  ExpectSequence(p, p.Reports.size());
  EXPECT_EQ(p.Reports.size() + counted, static_cast<size_t>(StalledRun::kAnswers));
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstInterrupt,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& i) {
                           return std::string(std::get<0>(i.param) == SIGINT ? "SIGINT"
                                                                             : "SIGTERM") +
                                  (std::get<1>(i.param) ? "_Json" : "");
                         });

// A second interrupt ends the run at once, though stdout still takes nothing.
TEST(SecondInterrupt, EndsTheRunAtOnce) {
  if (WindowsTool()) GTEST_SKIP() << kNoSignalsUnderWine;
  const std::pair<int, int> kCases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : kCases) {
    SCOPED_TRACE("signals " + std::to_string(first) + ", " + std::to_string(second));
    StalledRun t;
    ASSERT_NO_FATAL_FAILURE(t.Start());
    ASSERT_NO_FATAL_FAILURE(t.Interrupt(first));
    ASSERT_EQ(kill(t.Run->Pid(), second), 0);
    EXPECT_TRUE(t.Run->Exited(Scaled(10000))) << "the run waits for stdout";
    t.Run->ReadStdout();
    RunResult r = t.Run->Finish();
    EXPECT_EQ(r.Signal, second) << "exit status " << r.ExitStatus;
    EXPECT_EQ(CountOf(r.Out, "Warning"), 0u);
  }
}

// ---- datagrams the system had no room for -----------------------------------------

// While the tool is stopped (SIGSTOP), a flood fills a receive buffer of
// its and the system drops the rest. Every datagram is then either printed
// or counted in one warning: none is lost without a word.
constexpr int kFlood = 20000;  // 28 MB: more than any buffer holds

// A flood at a UDP socket of the tool: Count datagrams of Bytes from Fd to
// Port; then what went, and what the system dropped of it.
struct FloodAt {
  int Fd = -1;
  int Port = 0;
  size_t Bytes = 1400;
  int Count = kFlood;
  bool Overflows = true;  // more than the buffer holds; otherwise none dropped
  int Sent = 0;
  long Dropped = 0;
};

void Flood(FloodAt& f) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(f.Port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(f.Bytes, 'd');
  for (f.Sent = 0; f.Sent < f.Count; ++f.Sent)
    if (sendto(f.Fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) != static_cast<ssize_t>(payload.size()))
      break;
  f.Dropped = QueueAt(f.Port).Drops;
}

// Floods sockets of the stopped tool, lets it go on (resume, or at once),
// and checks that what it printed and what it counted add up: a warning for
// each socket that overflowed, after every answer.
void ExpectFloodAccounted(BackgroundRun& run, std::vector<FloodAt>& floods,
                          const std::function<void()>& resume = {}) {
  ASSERT_EQ(kill(run.Pid(), SIGSTOP), 0);
  for (FloodAt& f : floods) Flood(f);
  if (resume) {
    resume();
  } else {
    ASSERT_EQ(kill(run.Pid(), SIGCONT), 0);
  }
  std::multiset<std::string> wants;
  size_t sent = 0, dropped = 0;
  for (const FloodAt& f : floods) {
    ASSERT_EQ(f.Sent, f.Count);
    sent += static_cast<size_t>(f.Sent);
    if (!f.Overflows) {
      ASSERT_EQ(f.Dropped, 0) << "the buffer did not hold the flood";
      continue;
    }
    ASSERT_GT(f.Dropped, 0) << "the buffer held the whole flood: nothing to count";
    wants.insert("Warning: " + std::to_string(f.Dropped) + " answers lost, receive buffer full");
    dropped += static_cast<size_t>(f.Dropped);
  }
  RunResult r = run.Finish();
  EXPECT_FALSE(r.TimedOut);
  for (const std::string& want : wants)
    ASSERT_EQ(CountOf(r.Out, want + Eol()), wants.count(want)) << r.Out.substr(0, 300);
  // Answers and replies alike end in one "From" line each.
  EXPECT_EQ(CountOf(r.Out, "From IP:") + dropped, sent);
  const std::vector<std::string> lines = Lines(r.Out);
  ASSERT_GE(lines.size(), wants.size());
  EXPECT_EQ(std::multiset<std::string>(lines.end() - static_cast<long>(wants.size()), lines.end()),
            wants);  // after every answer
}

// One flood from fd to port.
void ExpectFloodAccounted(BackgroundRun& run, int fd, int port) {
  std::vector<FloodAt> floods(1);
  floods[0].Fd = fd;
  floods[0].Port = port;
  ExpectFloodAccounted(run, floods);
}

// Why the system's drop count cannot be seen here, or nullptr if it can.
const char* NoDropCount() {
  if (WindowsTool()) return "Winsock does not count a socket's drops";
#ifndef AMBREL_HAVE_SO_MEMINFO
  return "this build does not ask the system for its drops";
#endif
  // qemu-user answers SO_MEMINFO as an unknown option.
  if (UnderEmulator()) return "the emulator does not pass the drop count on";
  return nullptr;
}

TEST(SystemDrops, AtTheBindPortEveryDatagramIsPrintedOrCounted) {
  if (const char* why = NoDropCount()) GTEST_SKIP() << why;
  UdpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  RunOptions opts = Holding(bindHold);
  opts.TimeoutMs = Scaled(60000);
  BackgroundRun run(ToolArgs(sink.Port(), bind, Scaled(4000), true), opts);
  ASSERT_TRUE(WaitBound("udp", bind, Scaled(10000)));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ExpectFloodAccounted(run, fd, bind);
  close(fd);
}

// With -r, the same of replies to the sending socket.
TEST(SystemDrops, OfRepliesEveryDatagramIsPrintedOrCounted) {
  if (const char* why = NoDropCount()) GTEST_SKIP() << why;
  UdpSink peer;  // learns the tool's sending port from its payload
  RunOptions opts;
  opts.TimeoutMs = Scaled(60000);
  std::vector<std::string> args = ToolArgs(peer.Port(), 0, Scaled(4000), true);
  args.push_back("-r");
  BackgroundRun run(args, opts);
  UdpSink::Datagram payload;
  ASSERT_TRUE(peer.Receive(payload, Scaled(10000))) << "the payload never came";
  ExpectFloodAccounted(run, peer.Fd(), payload.PeerPort);
}

// With -r, the sending socket gets the receive buffer the bind port gets:
// flooded alike while the tool is stopped, both keep as many datagrams.
TEST(SystemDrops, RepliesHaveTheBufferOfTheBindPort) {
  if (const char* why = NoDropCount()) GTEST_SKIP() << why;
  UdpSink peer;
  PortHold bindHold;
  RunOptions opts = Holding(bindHold);
  opts.TimeoutMs = Scaled(60000);
  std::vector<std::string> args = ToolArgs(peer.Port(), bindHold.Port(), Scaled(4000), true);
  args.push_back("-r");
  BackgroundRun run(args, opts);
  UdpSink::Datagram payload;
  ASSERT_TRUE(peer.Receive(payload, Scaled(10000))) << "the payload never came";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<FloodAt> floods(2);
  floods[0].Fd = peer.Fd();
  floods[0].Port = payload.PeerPort;
  floods[1].Fd = fd;
  floods[1].Port = bindHold.Port();
  ExpectFloodAccounted(run, floods);
  close(fd);
  EXPECT_EQ(floods[0].Dropped, floods[1].Dropped)
      << "the sending socket kept " << kFlood - floods[0].Dropped << " datagrams, the bind port "
      << kFlood - floods[1].Dropped;
}

// What is queued when the wait ends is taken whole, however little the
// tool gets to run then. It is stopped with a full buffer until its wait is
// over, then runs in short spells with pauses longer than any time-bounded
// take would last, as on a machine busy with other work.
struct EndOfWaitCase {
  const char* Name;
  bool Reply;  // the sending socket with -r; otherwise the bind port
  size_t Bytes;
  int Count;
  bool Overflows;  // otherwise the buffer holds them all: no drop to count
};

void PrintTo(const EndOfWaitCase& c, std::ostream* os) { *os << c.Name; }

class EndOfWait : public ::testing::TestWithParam<EndOfWaitCase> {};

// Whether the system grants the 4 MiB receive buffer the tool asks for.
bool FullReceiveBuffer() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long most = 0;
  return in >> most && most >= (4L << 20);
}

TEST_P(EndOfWait, EveryQueuedDatagramIsPrintedOrCounted) {
  const EndOfWaitCase& c = GetParam();
  if (const char* why = NoDropCount(); why != nullptr && c.Overflows) GTEST_SKIP() << why;
  if (WindowsTool())
    GTEST_SKIP() << "Winsock leaves open whether a connect keeps the queue: the end "
                    "takes it for 100 ms at most";
  if (!c.Overflows && !FullReceiveBuffer())
    GTEST_SKIP() << "net.core.rmem_max grants less than the 4 MiB buffer the flood needs";
  constexpr int kSpells = 5;
  UdpSink peer;  // learns the tool's sending port from its payload
  PortHold bindHold;
  RunOptions opts = Holding(bindHold);
  opts.TimeoutMs = Scaled(60000);
  const int waitMs = Scaled(1000);
  std::vector<std::string> args = ToolArgs(peer.Port(), bindHold.Port(), waitMs, true);
  if (c.Reply) args.push_back("-r");
  BackgroundRun run(args, opts);
  const auto sentLine = run.WaitForStamp(kHelloLine, Scaled(10000));
  ASSERT_TRUE(sentLine) << run.Out();
  UdpSink::Datagram payload;
  ASSERT_TRUE(peer.Receive(payload, Scaled(10000))) << "the payload never came";
  // About when the wait ends: it began as the line went out.
  const double waitEnd = sentLine->Seen + waitMs / 1000.0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<FloodAt> floods(1);
  floods[0].Fd = c.Reply ? peer.Fd() : fd;
  floods[0].Port = c.Reply ? payload.PeerPort : bindHold.Port();
  floods[0].Bytes = c.Bytes;
  floods[0].Count = c.Count;
  floods[0].Overflows = c.Overflows;
  ExpectFloodAccounted(run, floods, [&] {
    while (run.Elapsed() < waitEnd + 0.1) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < kSpells; ++i) {
      kill(run.Pid(), SIGCONT);
      std::this_thread::sleep_for(1ms);
      kill(run.Pid(), SIGSTOP);
      std::this_thread::sleep_for(150ms);
    }
    kill(run.Pid(), SIGCONT);
  });
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    All, EndOfWait,
    ::testing::Values(EndOfWaitCase{"BindPort", false, 1400, kFlood, true},
                      EndOfWaitCase{"BindPortLargest", false, 65507, 400, true},
                      EndOfWaitCase{"Replies", true, 1400, kFlood, true},
                      // 4.2 MB: held whole (Linux grants twice the 4 MiB asked).
                      EndOfWaitCase{"BindPortHeld", false, 1400, 3000, false},
                      EndOfWaitCase{"RepliesHeld", true, 1400, 3000, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- a destination that never reads --------------------------------------------

// Runs the test in a network namespace of its own, where the sending
// buffers are small (on the usual loopback a payload fits the buffers
// whatever the peer does); the thread's namespace is restored at the end.
class SmallBuffersNamespace {
 public:
  SmallBuffersNamespace() {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) {
      why_ = std::string("loopback: ") + std::strerror(errno);
      return;
    }
    if (!WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384")) {
      why_ = "tcp_wmem cannot be set";
      return;
    }
    ready_ = true;
  }
  ~SmallBuffersNamespace() {
    if (entered_) setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) close(saved_);
  }
  SmallBuffersNamespace(const SmallBuffersNamespace&) = delete;
  SmallBuffersNamespace& operator=(const SmallBuffersNamespace&) = delete;
  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  bool ready_ = false;
  std::string why_;
};

// The destination takes the connection but never reads. The send blocks;
// an answer meanwhile is printed during it; after a stall of its limit the
// send gives up with an error line, and the run ends after its wait.
TEST(DestinationNeverReads, SendGivesUpAndAnswersArePrintedMeanwhile) {
  if (WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine's server makes the tool's sockets, outside this namespace";
  SmallBuffersNamespace ns;
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace of our own: " << ns.Why();
  int dst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 2048;
  setsockopt(dst, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dst, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(dst, 4), 0);  // never accepted, never read
  PortHold bindHold;             // in the namespace
  const int bindPort = bindHold.Port();
  // Below 64 KiB, the largest send that ever held answers back.
  const std::string payload(60000, 'p');
  RunOptions opts = Holding(bindHold);
  opts.TimeoutMs = Scaled(60000);
  BackgroundRun run(ToolArgs(LocalPortOf(dst), bindPort, 300, false, payload), opts);
  ASSERT_TRUE(WaitBound("tcp", bindPort, Scaled(10000)));
  std::this_thread::sleep_for(300ms);  // the send is under way and stuck
  EXPECT_EQ(run.Out().find("TCP ("), std::string::npos) << "the send did not block";

  int peer = TcpConnect(bindPort);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(SendBounded(peer, "during", 1000), 6u);
  const std::string answer = "Receive TCP response" + Eol() +
                             "From IP:127.0.0.1 Port:" + std::to_string(LocalPortOf(peer)) +
                             " during " + Hex("during") + Eol();
  EXPECT_TRUE(run.WaitForOut(answer, Scaled(5000))) << "no answer during the send";
  EXPECT_EQ(run.Out().find("Error: "), std::string::npos);
  RunResult r = run.Finish();
  close(peer);
  close(dst);
  ExpectCleanExit(r);
  EXPECT_EQ(r.Out, kTitle + Eol() + answer + "Error: Connection timed out" + Eol());
  EXPECT_GE(r.Seconds, kSendStallSeconds);
}

// ---- a peer that resets ------------------------------------------------------------

// A peer that resets right after connecting (with or without data first) is
// reported with its own address and port, and with its data.
TEST(PeerResets, ReportNamesThePeer) {
  if (WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine reads the address of an accepted connection from the "
                    "host afterwards: once the peer has reset, there is none";
  const size_t kPeers = 20;
  TcpSink sink;
  PortHold bindHold;
  const int bind = bindHold.Port();
  BackgroundRun run(ToolArgs(sink.Port(), bind, Scaled(2000), false), Holding(bindHold));
  ASSERT_TRUE(run.WaitForOut(kHelloLine, Scaled(10000))) << run.Out();
  // All connected first, so that every peer has a port of its own.
  std::vector<int> fds;
  for (size_t i = 0; i < kPeers; ++i) {
    fds.push_back(TcpConnect(bind));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<Sender> expected;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string data = i % 2 == 0 ? "data" : "";
    if (!data.empty()) {
      ASSERT_EQ(send(fds[i], data.data(), data.size(), 0), 4);
    }
    expected.push_back(SenderOf(LocalPortOf(fds[i]), data));
    linger li{1, 0};
    setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &li, sizeof(li));
    close(fds[i]);
  }
  EXPECT_TRUE(run.WaitForOut(
      [&](const std::string& out) { return CountOf(out, "Receive TCP response") >= kPeers; },
      Scaled(5000)));
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty());
  EXPECT_EQ(Reported(p), Sorted(expected)) << r.Out;
}

}  // namespace
