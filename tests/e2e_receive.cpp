// Answers that peers deliver to the bind port, printed by the built tool.
// Every run sends to a loopback sink (or to its own bind port) and waits,
// while the test acts as the peers that answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTitle = "Ambrel - TCP/UDP Network test console utility\n";

void ExpectCleanExit(const RunResult& r) {
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Err, "");
}

std::string SendLine(const std::string& proto, int localPort, int port,
                     const std::string& data) {
  return proto + " (" + std::to_string(localPort) + ")://127.0.0.1:" +
         std::to_string(port) + " " + data + "\n";
}

// The two lines of one printed answer.
std::string Answer(const std::string& proto, int peerPort,
                   const std::string& data) {
  return "Receive " + proto + " response\nFrom IP:127.0.0.1 Port:" +
         std::to_string(peerPort) + " " + data + " " + Hex(data) + "\n";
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
    auto hit = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) {
      return rest.compare(0, b.size(), b) == 0;
    });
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

// A socket of the test's own holding the port, as another program would.
int Occupy(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

// ---- TCP answers ---------------------------------------------------------------

// What the peers do once the tool waits; returns the answers it must print.
using TcpPeers = std::function<std::vector<std::string>(int bindPort,
                                                        BackgroundRun& run)>;

struct TcpCase {
  const char* Name;
  int WaitMs;
  TcpPeers Peers;
};

std::vector<std::string> SendsAtOnce(int bind, BackgroundRun&,
                                     const std::string& data) {
  int fd = TcpConnect(bind);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(SendBounded(fd, data, 2000), data.size());
  int port = LocalPortOf(fd);
  ReadAll(fd, 3000);  // until the tool closes the connection
  close(fd);
  return {Answer("TCP", port, data)};
}

const TcpCase kTcpCases[] = {
    {"Data", 1500,
     [](int bind, BackgroundRun& run) { return SendsAtOnce(bind, run, "hello"); }},
    {"DataWithNulCrLf", 1500,
     [](int bind, BackgroundRun& run) {
       return SendsAtOnce(bind, run, std::string("a\0b\r\nc\n", 7));
     }},
    {"SilentPeerAfterASecond", 2500,
     [](int bind, BackgroundRun& run) -> std::vector<std::string> {
       int fd = TcpConnect(bind);
       EXPECT_GE(fd, 0);
       int port = LocalPortOf(fd);
       auto start = std::chrono::steady_clock::now();
       std::string answer = Answer("TCP", port, "");
       EXPECT_TRUE(run.WaitForOut(answer, 2200));
       // The worker waits a whole second for data before it gives up.
       EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
       close(fd);
       return {answer};
     }},
    {"DataAfterMostOfASecond", 2000,
     [](int bind, BackgroundRun&) -> std::vector<std::string> {
       int fd = TcpConnect(bind);
       EXPECT_GE(fd, 0);
       std::this_thread::sleep_for(600ms);
       EXPECT_EQ(SendBounded(fd, "late", 1000), 4u);
       int port = LocalPortOf(fd);
       ReadAll(fd, 2000);
       close(fd);
       return {Answer("TCP", port, "late")};
     }},
    {"PeerClosesAtOnce", 1500,
     [](int bind, BackgroundRun&) -> std::vector<std::string> {
       int fd = TcpConnect(bind);
       EXPECT_GE(fd, 0);
       int port = LocalPortOf(fd);
       close(fd);
       return {Answer("TCP", port, "")};
     }},
    {"OnlyTheFirstBlock", 1500,
     [](int bind, BackgroundRun&) -> std::vector<std::string> {
       int fd = TcpConnect(bind);
       EXPECT_GE(fd, 0);
       int port = LocalPortOf(fd);
       EXPECT_EQ(SendBounded(fd, "first", 1000), 5u);
       std::this_thread::sleep_for(300ms);
       SendBounded(fd, "second", 1000);  // may meet a closed connection
       ReadAll(fd, 1000);
       close(fd);
       return {Answer("TCP", port, "first")};
     }},
    {"ThreeSimultaneousPeers", 1500,
     [](int bind, BackgroundRun&) {
       const std::string data[3] = {"one", "two", "three"};
       int fds[3];
       for (int& fd : fds) {
         fd = TcpConnect(bind);
         EXPECT_GE(fd, 0);
       }
       std::vector<std::string> answers;
       for (int i = 0; i < 3; ++i) {
         EXPECT_EQ(SendBounded(fds[i], data[i], 1000), data[i].size());
         answers.push_back(Answer("TCP", LocalPortOf(fds[i]), data[i]));
       }
       for (int fd : fds) {
         ReadAll(fd, 2000);
         close(fd);
       }
       return answers;
     }},
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.Name; }

class TcpAnswer : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpAnswer, EachConnectionReportedOnceWithItsFirstData) {
  const TcpCase& c = GetParam();
  TcpSink sink;
  int bind = FreePort();
  BackgroundRun run({"-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b",
                     std::to_string(bind), "-d", "hello", "-w",
                     std::to_string(c.WaitMs)});
  // Once the send line is out, the bind port is ready and the wait runs.
  ASSERT_TRUE(run.WaitForOut(" hello\n", 10000)) << run.Out();
  std::vector<std::string> answers = c.Peers(bind, run);
  RunResult r = run.Finish();
  ExpectCleanExit(r);

  auto sent = sink.WaitConnections(1, 5000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data, "hello");
  std::string head = kTitle + SendLine("TCP", sent[0].PeerPort, sink.Port(), "hello");
  ASSERT_EQ(r.Out.compare(0, head.size(), head), 0) << r.Out;
  EXPECT_TRUE(IsPermutationOf(r.Out.substr(head.size()), answers))
      << "output:\n" << r.Out << "expected answers:\n"
      << ::testing::PrintToString(answers);
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpAnswer, ::testing::ValuesIn(kTcpCases),
                         [](const auto& info) { return info.param.Name; });

// A reset that comes before the accept leaves no peer address to read: the
// report then names nobody ("From IP: Port:0"), as for any failed
// getpeername(). Either way there is one report, with empty data.
TEST(TcpAnswerReset, PeerThatResetsAtOnceGivesOneEmptyReport) {
  TcpSink sink;
  int bind = FreePort();
  BackgroundRun run({"-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b",
                     std::to_string(bind), "-d", "hello", "-w", "1500"});
  ASSERT_TRUE(run.WaitForOut(" hello\n", 10000)) << run.Out();
  int fd = TcpConnect(bind);
  ASSERT_GE(fd, 0);
  int port = LocalPortOf(fd);
  CloseWithReset(fd);
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  auto sent = sink.WaitConnections(1, 5000);
  ASSERT_EQ(sent.size(), 1u);
  std::string head = kTitle + SendLine("TCP", sent[0].PeerPort, sink.Port(), "hello");
  EXPECT_TRUE(r.Out == head + Answer("TCP", port, "") ||
              r.Out == head + "Receive TCP response\nFrom IP: Port:0  \n")
      << r.Out;
}

TEST(TcpAnswerSize, HundredThousandBytesGiveAPrefixOfAtMost65536) {
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + i % 26);
  TcpSink sink;
  int bind = FreePort();
  BackgroundRun run({"-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-b",
                     std::to_string(bind), "-d", "x", "-w", "1500"});
  ASSERT_TRUE(run.WaitForOut(" x\n", 10000)) << run.Out();
  int fd = TcpConnect(bind);
  ASSERT_GE(fd, 0);
  int port = LocalPortOf(fd);
  // The tool stops reading after its one packet, so not all may be taken.
  SendBounded(fd, payload, 3000);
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
  for (const char* proto : {"TCP", "UDP"}) {
    SCOPED_TRACE(proto);
    int bind = FreePort();
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(bind),
                                     "-b", std::to_string(bind), "-d", "hello",
                                     "-w", "300"};
    if (std::string(proto) == "UDP") args.push_back("-u");
    RunResult r = RunAmbrel(args);
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, proto);
    ASSERT_GT(local, 0) << r.Out;
    EXPECT_EQ(r.Out, kTitle + SendLine(proto, local, bind, "hello") +
                         Answer(proto, local, "hello"));
  }
}

// ---- UDP answers -----------------------------------------------------------------

struct UdpCase {
  const char* Name;
  // Sends the datagrams; returns the answers in the order they must appear.
  std::function<std::vector<std::string>(int bindPort)> Peers;
};

// Datagrams from one socket, so their order is fixed.
std::vector<std::string> SendInOrder(int bind, const std::vector<std::string>& data,
                                     std::chrono::milliseconds gap) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bind));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::string> answers;
  for (const auto& d : data) {
    EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(d.size()));
    answers.push_back(Answer("UDP", LocalPortOf(fd), d));
    std::this_thread::sleep_for(gap);
  }
  close(fd);
  return answers;
}

const UdpCase kUdpCases[] = {
    {"Datagram",
     [](int bind) {
       int src = UdpSendTo(bind, "hello");
       return std::vector<std::string>{Answer("UDP", src, "hello")};
     }},
    {"DataWithNulCrLf",
     [](int bind) {
       std::string d("a\0b\r\nc\n", 7);
       int src = UdpSendTo(bind, d);
       return std::vector<std::string>{Answer("UDP", src, d)};
     }},
    {"ThreeDatagramsInOrder",
     [](int bind) { return SendInOrder(bind, {"one", "two", "three"}, 0ms); }},
    // An empty datagram alone in the queue must be taken, not reported over
    // and over; the next one is then served as usual.
    {"EmptyDatagramThenData",
     [](int bind) { return SendInOrder(bind, {"", "after"}, 300ms); }},
    {"EmptyDatagramWithDataBehindIt",
     [](int bind) { return SendInOrder(bind, {"", "next"}, 0ms); }},
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.Name; }

class UdpAnswer : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpAnswer, EveryDatagramReportedOnceInOrder) {
  UdpSink sink;
  int bind = FreePort();
  BackgroundRun run({"-u", "-a", "127.0.0.1", "-p", std::to_string(sink.Port()),
                     "-b", std::to_string(bind), "-d", "hello", "-w", "1500"});
  ASSERT_TRUE(run.WaitForOut(" hello\n", 10000)) << run.Out();
  std::vector<std::string> answers = GetParam().Peers(bind);
  RunResult r = run.Finish();
  ExpectCleanExit(r);

  UdpSink::Datagram sent;
  ASSERT_TRUE(sink.Receive(sent, 1000));
  EXPECT_EQ(sent.Data, "hello");
  std::string expected = kTitle + SendLine("UDP", sent.PeerPort, sink.Port(), "hello");
  for (const auto& a : answers) expected += a;
  EXPECT_EQ(r.Out, expected);
}

INSTANTIATE_TEST_SUITE_P(Peers, UdpAnswer, ::testing::ValuesIn(kUdpCases),
                         [](const auto& info) { return info.param.Name; });

// ---- when nothing may be printed ----------------------------------------------

// The tool's own datagram is queued at its bind port before the stop, so the
// service reports it in any case; only a wait above 0 may print it.
TEST(WaitSwitch, OnlyAWaitAboveZeroPrintsAnswers) {
  struct Case {
    const char* Wait;
    bool Printed;
  } cases[] = {{"0", false}, {"-5", false}, {"200", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Wait);
    int bind = FreePort();
    RunResult r = RunAmbrel({"-u", "-a", "127.0.0.1", "-p", std::to_string(bind),
                             "-b", std::to_string(bind), "-d", "hello", "-w",
                             c.Wait});
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, "UDP");
    ASSERT_GT(local, 0) << r.Out;
    std::string expected = kTitle + SendLine("UDP", local, bind, "hello");
    if (c.Printed) expected += Answer("UDP", local, "hello");
    EXPECT_EQ(r.Out, expected);
  }
}

// Another program holds the bind port: the bind fails silently, the send and
// the wait go on, answers reach the other program and nothing is printed.
TEST(BindPortTaken, SendAndWaitGoOnWithoutAnswers) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    int bind = FreePort();
    int holder = Occupy(bind, udp ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_GE(holder, 0);
    TcpSink tcpSink;
    UdpSink udpSink;
    int dst = udp ? udpSink.Port() : tcpSink.Port();
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                     "-b", std::to_string(bind), "-d", "hello",
                                     "-w", "500"};
    if (udp) args.push_back("-u");
    BackgroundRun run(args);
    ASSERT_TRUE(run.WaitForOut(" hello\n", 10000)) << run.Out();
    double sentAt = run.Elapsed();
    if (udp) {
      UdpSendTo(bind, "answer");
    } else {
      int fd = TcpConnect(bind);
      EXPECT_GE(fd, 0);
      SendBounded(fd, "answer", 1000);
      close(fd);
    }
    RunResult r = run.Finish();
    ExpectCleanExit(r);
    int local = SendLinePort(r.Out, udp ? "UDP" : "TCP");
    EXPECT_EQ(r.Out, kTitle + SendLine(udp ? "UDP" : "TCP", local, dst, "hello"));
    EXPECT_GE(r.Seconds - sentAt, 0.45);  // the wait still happened
    EXPECT_LT(r.Seconds, 5.0);            // hang guard
    close(holder);
  }
}

// "-b 0" binds nothing at all, not a port of the system's choosing; a real
// port is bound on the wildcard address for as long as the run waits.
TEST(BindPortZero, BindsNothingWhileANumberBindsTheWildcard) {
  for (bool udp : {false, true}) {
    for (bool zero : {true, false}) {
      SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") + (zero ? " -b 0" : " -b N"));
      int bind = zero ? 0 : FreePort();
      TcpSink tcpSink;
      UdpSink udpSink;
      int dst = udp ? udpSink.Port() : tcpSink.Port();
      std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                       "-b", std::to_string(bind), "-d", "hello",
                                       "-w", "400"};
      if (udp) args.push_back("-u");
      BackgroundRun run(args);
      ASSERT_TRUE(run.WaitForOut(" hello\n", 10000)) << run.Out();
      const std::string proto = udp ? "UDP" : "TCP";
      int local = SendLinePort(run.Out(), proto);
      std::vector<SocketInfo> wildcard;
      for (const SocketInfo& s : SocketsOf(run.Pid())) {
        bool client = s.LocalPort == local;
        if (!client && (s.Listening || s.Proto == "udp")) wildcard.push_back(s);
      }
      RunResult r = run.Finish();
      ExpectCleanExit(r);
      EXPECT_EQ(r.Out, kTitle + SendLine(proto, local, dst, "hello"));
      if (zero) {
        EXPECT_TRUE(wildcard.empty()) << wildcard[0].Proto << " "
                                      << wildcard[0].LocalIp << ":"
                                      << wildcard[0].LocalPort;
      } else {
        ASSERT_EQ(wildcard.size(), 1u);
        EXPECT_EQ(wildcard[0].Proto, udp ? "udp" : "tcp");
        EXPECT_EQ(wildcard[0].LocalIp, "0.0.0.0");
        EXPECT_EQ(wildcard[0].LocalPort, bind);
      }
    }
  }
}

// An answer reaches a pipe while the run still waits, not at its end: output
// is never held back in a buffer.
TEST(Promptness, AnswerIsOnTheTerminalDuringTheWait) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    TcpSink tcpSink;
    UdpSink udpSink;
    int dst = udp ? udpSink.Port() : tcpSink.Port();
    int bind = FreePort();
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                     "-b", std::to_string(bind), "-d", "hello",
                                     "-w", "8000"};
    if (udp) args.push_back("-u");
    BackgroundRun run(args);
    ASSERT_TRUE(run.WaitForOut(udp ? "UDP (" : "TCP (", 5000));
    if (udp) {
      UdpSendTo(bind, "ping");
    } else {
      int fd = TcpConnect(bind);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, "ping", 4, 0), 4);
      close(fd);
    }
    EXPECT_TRUE(run.WaitForOut(" ping 70 69 6e 67 \n", 5000)) << run.Out();
    EXPECT_LT(run.Elapsed(), 7.5) << "answer only appeared at the end of the wait";
    kill(run.Pid(), SIGTERM);  // no need to sit out the rest of the wait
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
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                     "-b", std::to_string(FreePort()), "-d",
                                     "hello", "-w", "300"};
    if (udp) args.push_back("-u");
    RunResult r = RunAmbrel(args);
    ExpectCleanExit(r);
    EXPECT_GE(r.Seconds, 0.3);
    EXPECT_LT(r.Seconds, 0.9);
  }
}

}  // namespace
