// Replies on the sending socket (-r) and the ICMP errors that come back
// there, the warning of a bind port that cannot be had, and ports beyond
// 65535. Loopback peers of the test's own; every
// peer thread ends within its bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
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

std::string SendLine(const std::string& proto, int localPort, int port, const std::string& data) {
  return proto + " (" + std::to_string(localPort) + ")://127.0.0.1:" + std::to_string(port) + " " +
         data + Eol();
}

// "response" for an answer at the bind port, "reply" for one on the
// sending socket.
std::string Report(const std::string& proto, const std::string& kind, int peerPort,
                   const std::string& data) {
  return "Receive " + proto + " " + kind + Eol() +
         "From IP:127.0.0.1 Port:" + std::to_string(peerPort) + " " + data + " " + Hex(data) +
         Eol();
}

int SendLinePort(const std::string& out, const std::string& proto) {
  size_t at = out.find(proto + " (");
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + proto.size() + 2);
}

// How a peer answers the tool's payload.
enum class Way {
  Echo,        // "re:" + payload, the usual way, and "bind:" + payload to the bind port
  OtherPort,   // UDP: "re:" + payload from a socket of another port
  CloseAfter,  // TCP: "re:" + payload, then an orderly close
  Reset,       // TCP: a reset instead of an answer
};

// A peer on its own thread: takes one payload, answers as told, ends.
class Peer {
 public:
  Peer(bool udp, Way way, int bindPort) : udp_(udp), way_(way), bind_(bindPort) {
    fd_ = BoundLoopbackSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int OtherPort() const { return other_.load(); }

 private:
  void Serve() {
    const int guard = Scaled(5000);
    if (!ReadableWithin(fd_, guard)) return;
    char buf[512];
    if (udp_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      const std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
      int out = fd_;
      if (way_ == Way::OtherPort) {
        out = BoundLoopbackSocket(SOCK_DGRAM);
        other_ = LocalPortOf(out);
      }
      (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      if (out != fd_) ::close(out);
      if (way_ == Way::Echo) UdpSendTo(bind_, "bind:" + std::string(buf, static_cast<size_t>(n)));
      return;
    }
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    if (way_ == Way::Reset) {
      (void)ReadableWithin(conn, guard);
      linger li{1, 0};
      (void)::setsockopt(conn, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
      ::close(conn);
      return;
    }
    ssize_t n = ReadableWithin(conn, guard) ? ::recv(conn, buf, sizeof(buf), 0) : -1;
    if (n > 0) {
      const std::string payload(buf, static_cast<size_t>(n));
      (void)SendBounded(conn, "re:" + payload, guard);
      if (way_ == Way::Echo) {
        int b = TcpConnect(bind_);
        if (b >= 0) {
          (void)SendBounded(b, "bind:" + payload, guard);
          (void)ReadAll(b, guard);  // until the tool closes it
          ::close(b);
        }
      }
    }
    if (way_ == Way::CloseAfter) {
      ::close(conn);
      return;
    }
    (void)ReadAll(conn, guard);  // the tool closes first
    ::close(conn);
  }

  bool udp_;
  Way way_;
  int bind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> other_{0};
  std::thread thread_;
};

struct ReplyCase {
  const char* Name;
  bool Udp;
  Way How;
  bool Reply;  // -r given
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, ShownWithTheOptionOnly) {
  const ReplyCase& c = GetParam();
  PortHold bind;
  Peer peer(c.Udp, c.How, bind.Port());
  std::vector<std::string> args = ToolArgs(peer.Port(), bind.Port(), Scaled(1500), c.Udp);
  if (c.Reply) args.push_back(c.How == Way::OtherPort ? "--reply" : "-r");
  RunResult r = RunAmbrel(args, Holding(bind));
  ExpectCleanExit(r);
  const std::string proto = c.Udp ? "UDP" : "TCP";
  const int local = SendLinePort(r.Out, proto);
  const std::string head = kTitle + Eol() + SendLine(proto, local, peer.Port(), "hello");
  ASSERT_EQ(r.Out.rfind(head, 0), 0u) << r.Out;
  const std::string rest = r.Out.substr(head.size());

  std::vector<std::string> want;
  if (c.Reply) {
    const int from = c.How == Way::OtherPort ? peer.OtherPort() : peer.Port();
    want.push_back(Report(proto, "reply", from, "re:hello"));
  }
  if (c.How == Way::Echo) {
    // The peer's own answer to the bind port comes from some port of its own.
    ParsedOutput p = ParseOutput(r.Out);
    auto bound = std::find_if(p.Reports.begin(), p.Reports.end(),
                              [](const PrintedReport& x) { return x.Data == "bind:hello"; });
    ASSERT_NE(bound, p.Reports.end()) << r.Out;
    want.push_back(Report(proto, "response", bound->Port, "bind:hello"));
  }
  // Both kinds may come in either order; each stays whole.
  if (want.size() == 2)
    EXPECT_TRUE(rest == want[0] + want[1] || rest == want[1] + want[0]) << r.Out;
  else
    EXPECT_EQ(rest, want.empty() ? "" : want[0]);
}

INSTANTIATE_TEST_SUITE_P(
    All, Replies,
    ::testing::Values(ReplyCase{"UdpEcho", true, Way::Echo, true},
                      ReplyCase{"UdpEchoWithoutOption", true, Way::Echo, false},
                      ReplyCase{"UdpFromAnotherPort", true, Way::OtherPort, true},
                      ReplyCase{"TcpEcho", false, Way::Echo, true},
                      ReplyCase{"TcpEchoWithoutOption", false, Way::Echo, false},
                      ReplyCase{"TcpCloseAfterReply", false, Way::CloseAfter, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Replies, TcpResetIsAnErrorLine) {
  if (WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine's recv() shows a reset as an orderly close";
  PortHold bind;
  Peer peer(false, Way::Reset, bind.Port());
  RunResult r = RunAmbrel({"-r", "-a", "127.0.0.1", "-p", std::to_string(peer.Port()), "-b",
                           bind.Text(), "-d", "hello", "-w", std::to_string(Scaled(1500))},
                          Holding(bind));
  ExpectCleanExit(r);
  const int local = SendLinePort(r.Out, "TCP");
  EXPECT_EQ(r.Out, kTitle + Eol() + SendLine("TCP", local, peer.Port(), "hello") +
                       "Error: Connection reset by peer" + Eol());
}

// A datagram to a port nothing holds comes back as an ICMP port
// unreachable: one error line, and the wait goes on (an answer at the bind
// port after it is still shown).
TEST(Replies, UdpPortUnreachableIsAnErrorAndTheWaitGoesOn) {
  if (WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine passes no ICMP error to an unconnected UDP socket";
  PortHold bind;
  const int closed = FreePort();
  BackgroundRun run({"-u", "-r", "-a", "127.0.0.1", "-p", std::to_string(closed), "-b", bind.Text(),
                     "-d", "hello", "-w", std::to_string(Scaled(4000))},
                    Holding(bind));
  const std::string error = "Error: Connection refused" + Eol();
  ASSERT_TRUE(run.WaitForOut(error, Scaled(3000))) << run.Out();
  const int src = UdpSendTo(bind.Port(), "late");
  RunResult r = run.Finish();
  ExpectCleanExit(r);
  const int local = SendLinePort(r.Out, "UDP");
  EXPECT_EQ(r.Out, kTitle + Eol() + SendLine("UDP", local, closed, "hello") + error +
                       Report("UDP", "response", src, "late"));
}

// ---- a flood of ICMP errors ---------------------------------------------------------

// ICMP destination-unreachable messages forged on loopback: each says that
// the datagram from 127.0.0.1:from to 127.0.0.1:to was refused. Needs a raw
// socket (CAP_NET_RAW).
class IcmpForger {
 public:
  IcmpForger() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~IcmpForger() {
    if (fd_ >= 0) ::close(fd_);
  }
  IcmpForger(const IcmpForger&) = delete;
  IcmpForger& operator=(const IcmpForger&) = delete;
  bool Ready() const { return fd_ >= 0; }

  // n messages of code (3 port, 1 host unreachable); how many went.
  int Send(int code, int from, int to, int n) const {
    unsigned char m[8 + 20 + 8] = {};
    m[0] = 3;  // destination unreachable
    m[1] = static_cast<unsigned char>(code);
    unsigned char* ip = m + 8;  // the header of the datagram it quotes
    ip[0] = 0x45;
    ip[3] = 20 + 8;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 12, &lo, 4);
    std::memcpy(ip + 16, &lo, 4);
    unsigned char* udp = ip + 20;
    const uint16_t src = htons(static_cast<uint16_t>(from));
    const uint16_t dst = htons(static_cast<uint16_t>(to));
    std::memcpy(udp, &src, 2);
    std::memcpy(udp + 2, &dst, 2);
    udp[5] = 8;
    uint32_t sum = 0;  // the ICMP checksum, which the system checks
    for (size_t i = 0; i < sizeof(m); i += 2) sum += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    m[2] = static_cast<unsigned char>(~sum >> 8);
    m[3] = static_cast<unsigned char>(~sum);
    const sockaddr_in at = posix::Loopback(0);
    int sent = 0;
    for (; sent < n; ++sent)
      if (::sendto(fd_, m, sizeof(m), 0, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) !=
          static_cast<ssize_t>(sizeof(m)))
        break;
    return sent;
  }

 private:
  int fd_;
};

struct IcmpFloodCase {
  const char* Name;
  std::vector<int> Codes;  // a burst of each, in turn
  bool Json;
};

void PrintTo(const IcmpFloodCase& c, std::ostream* os) { *os << c.Name; }

class IcmpFlood : public ::testing::TestWithParam<IcmpFloodCase> {};

// A burst of ICMP errors for the sending socket: each error is shown once,
// when it first comes, and how many more times it came is said once at the
// end of the wait, in the order they first came. In JSON each is an error
// event of its own, the count a number.
TEST_P(IcmpFlood, EachErrorIsShownOnceAndTheRestCounted) {
  const IcmpFloodCase& c = GetParam();
  if (WindowsTool() && UnderEmulator())
    GTEST_SKIP() << "Wine passes no ICMP error to an unconnected UDP socket";
  IcmpForger forger;
  if (!forger.Ready()) GTEST_SKIP() << "no raw socket to forge ICMP with: " << std::strerror(errno);
  constexpr int kBurst = 500;
  UdpSink peer;  // learns the tool's sending port from its payload
  std::vector<std::string> args = ToolArgs(peer.Port(), 0, Scaled(4000), true);
  args.push_back("-r");
  if (c.Json) args.push_back("-j");
  BackgroundRun run(args);
  UdpSink::Datagram payload;
  ASSERT_TRUE(peer.Receive(payload, Scaled(10000))) << "the payload never came";
  const auto text = [](int code) {
    return std::string(code == 3 ? "Connection refused" : "No route to host");
  };
  const auto firstLine = [&](int code) {
    return c.Json ? "{\"event\":\"error\",\"message\":\"" + text(code) + "\"}" + Eol()
                  : "Error: " + text(code) + Eol();
  };
  std::vector<int> seen;
  for (int code : c.Codes) {
    ASSERT_EQ(forger.Send(code, payload.PeerPort, peer.Port(), kBurst), kBurst);
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
    seen.push_back(code);
    // Each first one is shown while the wait goes on.
    EXPECT_TRUE(run.WaitForOut(firstLine(code), Scaled(3000))) << run.Out();
  }
  RunResult r = run.Finish();
  ExpectCleanExit(r);

  std::vector<std::string> lines = Lines(r.Out);
  // Title (text) or send event first, end event (JSON) last.
  ASSERT_GE(lines.size(), 2 * seen.size() + 2) << r.Out;
  lines.erase(lines.begin(), lines.begin() + (c.Json ? 1 : 2));
  if (c.Json) lines.pop_back();
  ASSERT_EQ(lines.size(), 2 * seen.size()) << r.Out;
  uint64_t counted = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(text(seen[i]));
    EXPECT_EQ(lines[i] + Eol(), firstLine(seen[i]));
    const std::string& last = lines[seen.size() + i];
    const std::string head =
        c.Json ? "{\"event\":\"error\",\"message\":\"" + text(seen[i]) + "\",\"more\":"
               : "Error: " + text(seen[i]) + " (";
    const std::string tail = c.Json ? "}" : " more)";
    ASSERT_EQ(last.rfind(head, 0), 0u) << last;
    ASSERT_GT(last.size(), head.size() + tail.size()) << last;
    ASSERT_EQ(last.substr(last.size() - tail.size()), tail) << last;
    const std::string digits = last.substr(head.size(), last.size() - head.size() - tail.size());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << last;
    ASSERT_NE(digits[0], '0') << last;
    counted += std::stoull(digits) + 1;
  }
  // The system may join several errors into one; it never makes more.
  EXPECT_LE(counted, c.Codes.size() * kBurst);
}

INSTANTIATE_TEST_SUITE_P(All, IcmpFlood,
                         ::testing::Values(IcmpFloodCase{"OneError", {3, 3}, false},
                                           IcmpFloodCase{"OneErrorJson", {3, 3}, true},
                                           IcmpFloodCase{"TwoErrorsInTurn", {3, 1, 3, 1}, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the bind port ---------------------------------------------------------------

struct BindCase {
  const char* Name;
  bool Udp;
  int WaitMs;
  bool Taken;  // another socket holds the port; otherwise "-b 0"
  bool Warned;
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.Name; }

class BindPort : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindPort, ATakenPortIsNamedOnceBeforeTheSendLine) {
  const BindCase& c = GetParam();
  PortHold held;
  if (!c.Udp) held.Listen();
  UdpSink sink;
  TcpSink tcpSink;
  const int dst = c.Udp ? sink.Port() : tcpSink.Port();
  std::vector<std::string> args = ToolArgs(dst, held.Port(), c.WaitMs, c.Udp);
  if (!c.Taken) args[5] = "0";    // binds nothing on purpose
  RunResult r = RunAmbrel(args);  // the hold stays ours: the port is taken
  ExpectCleanExit(r);
  const std::string proto = c.Udp ? "UDP" : "TCP";
  const int local = SendLinePort(r.Out, proto);
  std::string want = kTitle + Eol();
  if (c.Warned)
    want += "Warning: cannot listen on port " + held.Text() + ": Address already in use" + Eol();
  want += SendLine(proto, local, dst, "hello");
  EXPECT_EQ(r.Out, want);
}

INSTANTIATE_TEST_SUITE_P(All, BindPort,
                         ::testing::Values(BindCase{"TcpTaken", false, 200, true, true},
                                           BindCase{"UdpTaken", true, 200, true, true},
                                           BindCase{"TcpTakenNoWait", false, 0, true, false},
                                           BindCase{"UdpTakenNoWait", true, 0, true, false},
                                           BindCase{"TcpZero", false, 200, false, false},
                                           BindCase{"UdpZero", true, 200, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- ports beyond 65535 ---------------------------------------------------------------

// The resolver would wrap them into another port, where a peer may be
// listening: nothing may reach it.
TEST(PortRange, ADestinationBeyond65535IsAnErrorAndNothingGoesOut) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    UdpSink usink;
    TcpSink tsink;
    const int wrapped = (udp ? usink.Port() : tsink.Port()) + 65536;
    RunResult r = RunAmbrel(ToolArgs(wrapped, 0, 0, udp));
    ExpectCleanExit(r);
    EXPECT_EQ(r.Out, kTitle + Eol() + "Error: Other Winsock error (10109)" + Eol());
    UdpSink::Datagram d;
    if (udp) {
      EXPECT_FALSE(usink.Receive(d, 100));
    } else {
      EXPECT_TRUE(tsink.WaitConnections(1, 100).empty());
    }
  }
}

TEST(PortRange, ABindPortBeyond65535IsWarnedAndBindsNothing) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    UdpSink usink;
    TcpSink tsink;
    const int dst = udp ? usink.Port() : tsink.Port();
    PortHold held;  // its wrapped twin must stay free
    const std::string bind = std::to_string(held.Port() + 65536);
    std::vector<std::string> args = ToolArgs(dst, 0, 200, udp);
    args[5] = bind;
    RunResult r = RunAmbrel(args);
    ExpectCleanExit(r);
    const std::string proto = udp ? "UDP" : "TCP";
    EXPECT_EQ(r.Out, kTitle + Eol() + "Warning: cannot listen on port " + bind +
                         ": Other Winsock error (10109)" + Eol() +
                         SendLine(proto, SendLinePort(r.Out, proto), dst, "hello"));
  }
}

}  // namespace
