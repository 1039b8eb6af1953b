// Answers that peers deliver to the bind port, printed by the tool.
// Every run sends to a loopback sink (or to its own bind port) and waits,
// while the test acts as the peers that answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

std::string SendLine(const std::string& proto, int localPort, int port, const std::string& data) {
  return proto + " (" + std::to_string(localPort) + ")://127.0.0.1:" + std::to_string(port) + " " +
         data + Eol();
}

// The two lines of one printed answer.
std::string Answer(const std::string& proto, int peerPort, const std::string& data) {
  return "Receive " + proto + " response" + Eol() +
         "From IP:127.0.0.1 Port:" + std::to_string(peerPort) + " " + data + " " + Hex(data) +
         Eol();
}

// Local port of the tool's client socket, read from its send line.
int SendLinePort(const std::string& out, const std::string& proto) {
  size_t at = out.find(proto + " (");
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + proto.size() + 2);
}

// True if rest is exactly the blocks in some order (answers of simultaneous
// peers come in whatever order their workers finish).
bool IsPermutationOf(std::string rest, std::vector<std::string> blocks) {
  while (!blocks.empty()) {
    auto hit = std::find_if(blocks.begin(), blocks.end(),
                            [&](const auto& b) { return rest.compare(0, b.size(), b) == 0; });
    if (hit == blocks.end()) return false;
    rest.erase(0, hit->size());
    blocks.erase(hit);
  }
  return rest.empty();
}

void CloseWithReset(int fd) {
  linger li{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
  close(fd);
}

// ---- TCP answers ---------------------------------------------------------------

// What the peers of one run see of it.
struct PeerRun {
  int Bind;
  BackgroundRun& Run;
  Timing& T;
  double WaitEnds;  // the earliest end of the tool's wait, in run seconds
  // An action of the peers that the tool answers within need seconds (plus
  // a little for its worker) must come early enough in the wait; when it
  // did not, the run tells nothing.
  void Acted(double need) {
    T.SlowIf(Run.Elapsed() + need + T.Seconds(0.25) > WaitEnds,
             "a peer acted too late in the tool's wait");
  }
};

// What the peers do once the tool waits; returns the answers it must print.
using TcpPeers = std::function<std::vector<std::string>(PeerRun&)>;

struct TcpCase {
  const char* Name;
  int WaitMs;
  TcpPeers Act;
};

std::vector<std::string> SendsAtOnce(PeerRun& p, const std::string& data) {
  int fd = TcpConnect(p.Bind);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(SendBounded(fd, data, p.T.Ms(2000)), data.size());
  p.Acted(0);
  int port = LocalPortOf(fd);
  ReadAll(fd, p.T.Ms(3000));  // until the tool closes the connection
  close(fd);
  return {Answer("TCP", port, data)};
}

const TcpCase kTcpCases[] = {
    {"Data", 1500, [](PeerRun& p) { return SendsAtOnce(p, "hello"); }},
    {"DataWithNulCrLf", 1500,
     [](PeerRun& p) { return SendsAtOnce(p, std::string("a\0b\r\nc\n", 7)); }},
    {"SilentPeerAfterASecond", 2500,
     [](PeerRun& p) -> std::vector<std::string> {
       // Taken before the connect, so the worker's second starts later.
       auto start = std::chrono::steady_clock::now();
       int fd = TcpConnect(p.Bind);
       EXPECT_GE(fd, 0);
       p.Acted(1.0);
       int port = LocalPortOf(fd);
       std::string answer = Answer("TCP", port, "");
       // The worker waits a whole second for data before it gives up.
       if (p.Run.WaitForOut(answer, p.T.Ms(2200))) {
         EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
       }
       close(fd);
       return {answer};
     }},
    {"DataAfterMostOfASecond", 2000,
     [](PeerRun& p) -> std::vector<std::string> {
       auto start = std::chrono::steady_clock::now();
       int fd = TcpConnect(p.Bind);
       EXPECT_GE(fd, 0);
       std::this_thread::sleep_for(600ms);
       EXPECT_EQ(SendBounded(fd, "late", 1000), 4u);
       // Only data that is there before the worker's second is up counts.
       p.T.SlowIf(std::chrono::steady_clock::now() - start >= 1000ms,
                  "the data went out a second after the connect");
       p.Acted(0);
       int port = LocalPortOf(fd);
       ReadAll(fd, p.T.Ms(2000));
       close(fd);
       return {Answer("TCP", port, "late")};
     }},
    {"PeerClosesAtOnce", 1500,
     [](PeerRun& p) -> std::vector<std::string> {
       int fd = TcpConnect(p.Bind);
       EXPECT_GE(fd, 0);
       int port = LocalPortOf(fd);
       close(fd);
       p.Acted(0);
       return {Answer("TCP", port, "")};
     }},
    {"OnlyTheFirstBlock", 1500,
     [](PeerRun& p) -> std::vector<std::string> {
       int fd = TcpConnect(p.Bind);
       EXPECT_GE(fd, 0);
       int port = LocalPortOf(fd);
       EXPECT_EQ(SendBounded(fd, "first", 1000), 5u);
       p.Acted(0);
       // Once the tool has taken the first block (nothing is left unread at
       // its end), more data follows: it must not join the report.
       EXPECT_TRUE(WaitUntil([&] { return UnreadBytes(p.Bind, port) <= 0; }, p.T.Ms(2000)));
       SendBounded(fd, "second", 1000);  // may meet a closed connection
       ReadAll(fd, p.T.Ms(1000));
       close(fd);
       return {Answer("TCP", port, "first")};
     }},
    {"ThreeSimultaneousPeers", 1500,
     [](PeerRun& p) {
       const std::string data[3] = {"one", "two", "three"};
       int fds[3];
       for (int& fd : fds) {
         fd = TcpConnect(p.Bind);
         EXPECT_GE(fd, 0);
       }
       std::vector<std::string> answers;
       for (int i = 0; i < 3; ++i) {
         EXPECT_EQ(SendBounded(fds[i], data[i], 1000), data[i].size());
         answers.push_back(Answer("TCP", LocalPortOf(fds[i]), data[i]));
       }
       p.Acted(0);
       for (int fd : fds) {
         ReadAll(fd, p.T.Ms(2000));
         close(fd);
       }
       return answers;
     }},
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.Name; }

class TcpAnswer : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpAnswer, EachConnectionReportedOnceWithItsFirstData) {
  const TcpCase& c = GetParam();
  EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
    TcpSink sink;
    PortHold bind;
    const int waitMs = t.Ms(c.WaitMs);
    BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), waitMs, false), Holding(bind));
    // Once the send line is out, the bind port is ready and the wait runs.
    auto sent = run.WaitForStamp(" hello" + Eol(), t.Ms(10000));
    ASSERT_TRUE(sent) << run.Out();
    PeerRun peers{bind.Port(), run, t, sent->After + waitMs / 1000.0};
    std::vector<std::string> answers = c.Act(peers);
    RunResult r = run.Finish();
    if (t.TooSlow) return;
    ExpectCleanExit(r);

    auto conns = sink.WaitConnections(1, t.Ms(5000));
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].Data, "hello");
    std::string head = kTitle + Eol() + SendLine("TCP", conns[0].PeerPort, sink.Port(), "hello");
    ASSERT_EQ(r.Out.compare(0, head.size(), head), 0) << r.Out;
    EXPECT_TRUE(IsPermutationOf(r.Out.substr(head.size()), answers))
        << "output:\n"
        << r.Out << "expected answers:\n"
        << ::testing::PrintToString(answers);
  })) << "the machine was too slow for every run";
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpAnswer, ::testing::ValuesIn(kTcpCases),
                         [](const auto& info) { return info.param.Name; });

// A peer that closes as soon as the tool closes leaves the tool's side of
// the connection in TIME_WAIT on the bind port for a minute. A run right
// after, on the same port, must still listen there and print its answers.
TEST(BindPort, ListensAgainRightAfterAnAnsweredRun) {
  if (WindowsTool())
    GTEST_SKIP() << "Windows binds a listener over TIME_WAIT by itself; Wine, "
                    "which runs it here, refuses as Linux does";
  constexpr int kTimeWait = 6;  // the kernel's TCP_TIME_WAIT
  // The peer must close within the tool's close pause (1 ms) to leave a
  // TIME_WAIT; on a busy machine that takes a few tries.
  bool leftTimeWait = false;
  for (int attempt = 0; attempt < 5 && !leftTimeWait; ++attempt) {
    EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
      TcpSink sink;
      PortHold bind;
      const int port = bind.Port();
      const int waitMs = t.Ms(1500);
      for (const std::string data : {"first", "second"}) {
        SCOPED_TRACE(data);
        // The second run binds the port itself: the TIME_WAIT left by the
        // first keeps a hold from taking it.
        RunOptions opts;
        if (data == "first") opts = Holding(bind);
        BackgroundRun run(ToolArgs(sink.Port(), port, waitMs, false), opts);
        auto sent = run.WaitForStamp(" hello" + Eol(), t.Ms(10000));
        ASSERT_TRUE(sent) << run.Out();
        PeerRun peers{port, run, t, sent->After + waitMs / 1000.0};
        const std::vector<std::string> answer = SendsAtOnce(peers, data);
        RunResult r = run.Finish();
        if (t.TooSlow) return;
        ExpectCleanExit(r);
        EXPECT_NE(r.Out.find(answer[0]), std::string::npos) << r.Out;
        if (data != "first") return;
        for (const NetSocket& s : NetSockets("tcp"))
          leftTimeWait = leftTimeWait || (s.LocalPort == port && s.State == kTimeWait);
        if (!leftTimeWait) return;  // the tool reset the connection: try again
      }
    })) << "the machine was too slow for every run";
  }
  if (!leftTimeWait) GTEST_SKIP() << "no peer closed within the tool's close pause";
}

// A reset that comes before the accept leaves no peer address to read: the
// report then names nobody ("From IP: Port:0"), as for any failed
// getpeername(). Either way there is one report, with empty data.
// Under Wine a Windows build hands such a connection over as Linux does;
// real Windows may instead refuse it at the accept (WSAECONNRESET), and
// then there is no report at all.
TEST(TcpAnswerReset, PeerThatResetsAtOnceGivesOneEmptyReport) {
  TcpSink sink;
  PortHold bind;
  BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), Scaled(1500), false), Holding(bind));
  ASSERT_TRUE(run.WaitForOut(" hello" + Eol(), Scaled(10000))) << run.Out();
  int fd = TcpConnect(bind.Port());
  ASSERT_GE(fd, 0);
  int port = LocalPortOf(fd);
  CloseWithReset(fd);
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  auto sent = sink.WaitConnections(1, Scaled(5000));
  ASSERT_EQ(sent.size(), 1u);
  std::string head = kTitle + Eol() + SendLine("TCP", sent[0].PeerPort, sink.Port(), "hello");
  EXPECT_TRUE(r.Out == head + Answer("TCP", port, "") ||
              r.Out == head + "Receive TCP response" + Eol() + "From IP: Port:0  " + Eol())
      << r.Out;
}

TEST(TcpAnswerSize, HundredThousandBytesGiveAPrefixOfAtMost65536) {
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  TcpSink sink;
  PortHold bind;
  BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), Scaled(1500), false, "x"), Holding(bind));
  ASSERT_TRUE(run.WaitForOut(" x" + Eol(), Scaled(10000))) << run.Out();
  int fd = TcpConnect(bind.Port());
  ASSERT_GE(fd, 0);
  int port = LocalPortOf(fd);
  // The tool stops reading after its one packet, so not all may be taken.
  SendBounded(fd, payload, Scaled(3000));
  RunResult r = run.Finish();
  close(fd);
  ExpectCleanExit(r);

  ParsedOutput p = ParseOutput(r.Out);
  EXPECT_TRUE(p.Malformed.empty()) << p.Malformed.size() << " malformed";
  ASSERT_EQ(p.Reports.size(), 1u);
  const PrintedReport& rep = p.Reports[0];
  EXPECT_EQ(rep.Proto, "TCP");
  EXPECT_EQ(rep.Port, port);
  EXPECT_FALSE(rep.Data.empty());
  EXPECT_LE(rep.Data.size(), 65536u);
  EXPECT_EQ(payload.compare(0, rep.Data.size(), rep.Data), 0);
}

// The README's first command: the tool answers itself.
TEST(OwnAnswer, SendToOwnBindPortIsReportedWithTheSendersPort) {
  for (bool udp : {false, true}) {
    const std::string proto = udp ? "UDP" : "TCP";
    SCOPED_TRACE(proto);
    PortHold bind;
    RunResult r = RunAmbrel(ToolArgs(bind.Port(), bind.Port(), Scaled(300), udp), Holding(bind));
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, proto);
    ASSERT_GT(local, 0) << r.Out;
    EXPECT_EQ(r.Out, kTitle + Eol() + SendLine(proto, local, bind.Port(), "hello") +
                         Answer(proto, local, "hello"));
  }
}

// ---- UDP answers -----------------------------------------------------------------

struct UdpCase {
  const char* Name;
  // Sends the datagrams; returns the answers in the order they must appear.
  std::function<std::vector<std::string>(PeerRun&)> Act;
};

// Datagrams from one socket, so their order is fixed.
std::vector<std::string> SendInOrder(PeerRun& p, const std::vector<std::string>& data,
                                     std::chrono::milliseconds gap) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(p.Bind));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::string> answers;
  for (const auto& d : data) {
    EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(d.size()));
    answers.push_back(Answer("UDP", LocalPortOf(fd), d));
    std::this_thread::sleep_for(gap);
  }
  p.Acted(0);
  close(fd);
  return answers;
}

std::vector<std::string> SendOne(PeerRun& p, const std::string& data) {
  int src = UdpSendTo(p.Bind, data);
  p.Acted(0);
  return {Answer("UDP", src, data)};
}

const UdpCase kUdpCases[] = {
    {"Datagram", [](PeerRun& p) { return SendOne(p, "hello"); }},
    {"DataWithNulCrLf", [](PeerRun& p) { return SendOne(p, std::string("a\0b\r\nc\n", 7)); }},
    {"ThreeDatagramsInOrder",
     [](PeerRun& p) {
       return SendInOrder(p, {"one", "two", "three"}, 0ms);
     }},
    // An empty datagram alone in the queue must be taken, not reported over
    // and over; the next one is then served as usual.
    {"EmptyDatagramThenData",
     [](PeerRun& p) {
       return SendInOrder(p, {"", "after"}, 300ms);
     }},
    {"EmptyDatagramWithDataBehindIt",
     [](PeerRun& p) {
       return SendInOrder(p, {"", "next"}, 0ms);
     }},
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.Name; }

class UdpAnswer : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpAnswer, EveryDatagramReportedOnceInOrder) {
  EXPECT_TRUE(RunUntilTimingHolds([&](Timing& t) {
    UdpSink sink;
    PortHold bind;
    const int waitMs = t.Ms(1500);
    BackgroundRun run(ToolArgs(sink.Port(), bind.Port(), waitMs, true), Holding(bind));
    auto sent = run.WaitForStamp(" hello" + Eol(), t.Ms(10000));
    ASSERT_TRUE(sent) << run.Out();
    PeerRun peers{bind.Port(), run, t, sent->After + waitMs / 1000.0};
    std::vector<std::string> answers = GetParam().Act(peers);
    RunResult r = run.Finish();
    if (t.TooSlow) return;
    ExpectCleanExit(r);

    UdpSink::Datagram own;
    ASSERT_TRUE(sink.Receive(own, t.Ms(1000)));
    EXPECT_EQ(own.Data, "hello");
    std::string expected = kTitle + Eol() + SendLine("UDP", own.PeerPort, sink.Port(), "hello");
    for (const auto& a : answers) expected += a;
    EXPECT_EQ(r.Out, expected);
  })) << "the machine was too slow for every run";
}

INSTANTIATE_TEST_SUITE_P(Peers, UdpAnswer, ::testing::ValuesIn(kUdpCases),
                         [](const auto& info) { return info.param.Name; });

// ---- when nothing may be printed ----------------------------------------------

// The tool's own datagram is queued at its bind port before the stop, so the
// service reports it in any case; only a wait above 0 may print it.
TEST(WaitSwitch, OnlyAWaitAboveZeroPrintsAnswers) {
  struct Case {
    std::string Wait;
    bool Printed;
  } cases[] = {{"0", false}, {"-5", false}, {std::to_string(Scaled(200)), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Wait);
    PortHold bind;
    RunResult r = RunAmbrel({"-u", "-a", "127.0.0.1", "-p", bind.Text(), "-b", bind.Text(), "-d",
                             "hello", "-w", c.Wait},
                            Holding(bind));
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, "UDP");
    ASSERT_GT(local, 0) << r.Out;
    std::string expected = kTitle + Eol() + SendLine("UDP", local, bind.Port(), "hello");
    if (c.Printed) expected += Answer("UDP", local, "hello");
    EXPECT_EQ(r.Out, expected);
  }
}

// Another program holds the bind port: one warning says so, the send and
// the wait go on, answers reach the other program and nothing is printed.
TEST(BindPortTaken, SendAndWaitGoOnWithoutAnswers) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    PortHold other;  // never handed over: the other program's port
    other.Listen();
    TcpSink tcpSink;
    UdpSink udpSink;
    int dst = udp ? udpSink.Port() : tcpSink.Port();
    const int waitMs = 500;
    BackgroundRun run(ToolArgs(dst, other.Port(), waitMs, udp));
    auto sent = run.WaitForStamp(" hello" + Eol(), Scaled(10000));
    ASSERT_TRUE(sent) << run.Out();
    if (udp) {
      UdpSendTo(other.Port(), "answer");
    } else {
      int fd = TcpConnect(other.Port());
      EXPECT_GE(fd, 0);
      SendBounded(fd, "answer", 1000);
      close(fd);
    }
    RunResult r = run.Finish();
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, udp ? "UDP" : "TCP");
    EXPECT_EQ(r.Out, kTitle + Eol() + "Warning: cannot listen on port " + other.Text() +
                         ": Address already in use" + Eol() +
                         SendLine(udp ? "UDP" : "TCP", local, dst, "hello"));
    // The wait still happened: it began after the send line was written.
    EXPECT_GE(r.Seconds - sent->After, waitMs / 1000.0 - 0.001);
    EXPECT_LT(r.Seconds, ScaledSeconds(5.0));  // hang guard
  }
}

// "-b 0" binds nothing at all, not a port of the system's choosing; a real
// port is bound on the wildcard address for as long as the run waits.
TEST(BindPortZero, BindsNothingWhileANumberBindsTheWildcard) {
  bool zeroLeftOut = false;
  for (bool udp : {false, true}) {
    for (bool zero : {true, false}) {
      const std::string proto = udp ? "UDP" : "TCP";
      SCOPED_TRACE(proto + (zero ? " -b 0" : " -b N"));
      // Which sockets are the tool's own is known only where no emulator
      // stands between: there the port is looked up machine-wide instead.
      if (zero && UnderEmulator()) {
        zeroLeftOut = true;
        continue;
      }
      // A port that another program took between its release and the tool's
      // bind is no fault of the tool: that run is repeated with another one.
      for (int run = 1;; ++run) {
        PortHold hold;
        const int bind = zero ? 0 : hold.Port();
        TcpSink tcpSink;
        UdpSink udpSink;
        int dst = udp ? udpSink.Port() : tcpSink.Port();
        BackgroundRun tool(ToolArgs(dst, bind, Scaled(400), udp),
                           zero ? RunOptions{} : Holding(hold));
        ASSERT_TRUE(tool.WaitForOut(" hello" + Eol(), Scaled(10000))) << tool.Out();
        int local = SendLinePort(tool.Out(), proto);
        auto receiving = [&](const NetSocket& s) { return s.Listening || s.Proto == "udp"; };
        std::vector<NetSocket> wildcard;  // receiving sockets, its client aside
        std::vector<NetSocket> others;    // receiving on the port, not the tool's
        if (UnderEmulator()) {
          for (const NetSocket& s : NetSockets(udp ? "udp" : "tcp"))
            if (s.LocalPort == bind && receiving(s)) wildcard.push_back(s);
        } else {
          for (const NetSocket& s : SocketsOf(tool.Pid()))
            if (s.LocalPort != local && receiving(s)) wildcard.push_back(s);
          if (!zero && wildcard.empty())
            for (const NetSocket& s : NetSockets(udp ? "udp" : "tcp"))
              if (s.LocalPort == bind && receiving(s)) others.push_back(s);
        }
        RunResult r = tool.Finish();
        if (!others.empty() && run < 3) {
          std::printf("[ port lost ] %d went to another program; again\n", bind);
          continue;
        }
        ExpectCleanExit(r);
        EXPECT_EQ(r.Out, kTitle + Eol() + SendLine(proto, local, dst, "hello"));
        if (zero) {
          EXPECT_TRUE(wildcard.empty())
              << wildcard[0].Proto << " " << wildcard[0].LocalIp << ":" << wildcard[0].LocalPort;
        } else {
          ASSERT_EQ(wildcard.size(), 1u) << others.size() << " of another program";
          EXPECT_EQ(wildcard[0].Proto, udp ? "udp" : "tcp");
          EXPECT_EQ(wildcard[0].LocalIp, "0.0.0.0");
          EXPECT_EQ(wildcard[0].LocalPort, bind);
        }
        break;
      }
    }
  }
  if (zeroLeftOut)
    GTEST_SKIP() << "-b 0 left out: under an emulator the tool's own sockets "
                    "cannot be told from the machine's";
}

// An answer reaches a pipe while the run still waits, not at its end: output
// is never held back in a buffer.
TEST(Promptness, AnswerIsOnTheTerminalDuringTheWait) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    TcpSink tcpSink;
    UdpSink udpSink;
    int dst = udp ? udpSink.Port() : tcpSink.Port();
    PortHold bind;
    const int waitMs = Scaled(8000);
    BackgroundRun run(ToolArgs(dst, bind.Port(), waitMs, udp), Holding(bind));
    auto sent = run.WaitForStamp(udp ? "UDP (" : "TCP (", Scaled(5000));
    ASSERT_TRUE(sent) << run.Out();
    if (udp) {
      UdpSendTo(bind.Port(), "ping");
    } else {
      int fd = TcpConnect(bind.Port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, "ping", 4, 0), 4);
      close(fd);
    }
    auto answer = run.WaitForStamp(" ping 70 69 6e 67 " + Eol(), Scaled(5000));
    ASSERT_TRUE(answer) << run.Out();
    // Read here before the wait, which began once the send line was out,
    // could have ended.
    EXPECT_LT(answer->Seen, sent->After + waitMs / 1000.0)
        << "answer only appeared at the end of the wait";
    run.Kill();  // no need to sit out the rest of the wait
    run.Finish();
  }
}

// The service is woken at once when the wait ends, instead of finishing its
// one-second pass (a behaviour check with a generous bound, not a benchmark).
TEST(Stop, RunEndsSoonAfterItsWait) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    TcpSink tcpSink;
    UdpSink udpSink;
    int dst = udp ? udpSink.Port() : tcpSink.Port();
    PortHold bind;
    const int waitMs = 300;
    BackgroundRun run(ToolArgs(dst, bind.Port(), waitMs, udp), Holding(bind));
    auto sent = run.WaitForStamp(" hello" + Eol(), Scaled(10000));
    ASSERT_TRUE(sent) << run.Out();
    RunResult r = run.Finish();
    ExpectCleanExit(r);
    // Timed from the send line, after which the wait begins: the start-up
    // is no part of it. A pass left to run out would add most of a second.
    EXPECT_GE(r.Seconds - sent->After, waitMs / 1000.0 - 0.001);
    EXPECT_LT(r.Seconds - sent->Seen, waitMs / 1000.0 + ScaledSeconds(0.5));
  }
}

}  // namespace
