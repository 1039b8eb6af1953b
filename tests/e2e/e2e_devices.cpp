// Many devices, on loopback: listening without sending (-l), answers over
// IPv6 at the bind port, the sending socket's own address (-s), and the
// options that cannot work refused before anything is sent. Broadcast and
// multicast leave loopback, so they are tested in network namespaces
// (scripts/devices.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_common.h"
#include "launcher.h"
#include "loopback_peers.h"
#include "ports.h"
#include "system_sockets.h"
#include "tool_output.h"
#include "tool_under_test.h"

namespace {

using namespace testing_support;

// A socket of the test's own, closed with the object.
struct Fd {
  int V = -1;
  explicit Fd(int v) : V(v) {}
  ~Fd() {
    if (V >= 0) close(V);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loopback of family with port.
sockaddr_storage Loopback(int family, int port) {
  sockaddr_storage sa{};
  if (family == AF_INET6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_loopback;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s4.sin_port = htons(static_cast<uint16_t>(port));
  }
  return sa;
}

socklen_t LengthOf(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string TextOf(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  const void* a =
      sa.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(sa).sin_addr);
  inet_ntop(sa.ss_family, a, buf, sizeof(buf));
  return buf;
}

int PortOf(const sockaddr_storage& sa) {
  return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(sa).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

// The port a socket is bound to.
int OwnPort(int fd) {
  sockaddr_storage own{};
  socklen_t len = sizeof(own);
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
  return PortOf(own);
}

// A socket of family and type bound to loopback at an ephemeral port.
int BoundSocket(int family, int type) {
  const int fd = socket(family, type, 0);
  if (fd < 0) return -1;
  const sockaddr_storage at = Loopback(family, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), LengthOf(at)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a peer sent the tool, as the peer's end saw it.
struct Arrival {
  std::string Data;
  sockaddr_storage From{};
};

// One datagram or one connection's bytes (until it closes) within timeoutMs.
bool Receive(int fd, int type, Arrival& got, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  socklen_t len = sizeof(got.From);
  if (type == SOCK_DGRAM) {
    char buf[2048];
    const ssize_t n =
        recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&got.From), &len);
    if (n < 0) return false;
    got.Data.assign(buf, static_cast<size_t>(n));
    return true;
  }
  // What the first read brings: the tool holds its connection open for the
  // wait, so its close cannot mark the end.
  const Fd conn(accept(fd, reinterpret_cast<sockaddr*>(&got.From), &len));
  pollfd c{conn.V, POLLIN, 0};
  if (conn.V < 0 || poll(&c, 1, timeoutMs) != 1) return false;
  char buf[2048];
  const ssize_t n = recv(conn.V, buf, sizeof(buf), 0);
  if (n < 0) return false;
  got.Data.assign(buf, static_cast<size_t>(n));
  return true;
}

// Sends data to the tool's bind port from loopback of family: one datagram,
// or one connection. Returns the sender's port, or -1.
int Answer(int family, int type, int port, const std::string& data) {
  const Fd fd(socket(family, type, 0));
  if (fd.V < 0) return -1;
  const sockaddr_storage to = Loopback(family, port);
  if (type == SOCK_DGRAM) {
    if (sendto(fd.V, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               LengthOf(to)) != static_cast<ssize_t>(data.size()))
      return -1;
  } else if (connect(fd.V, reinterpret_cast<const sockaddr*>(&to), LengthOf(to)) != 0 ||
             SendBounded(fd.V, data, 5000) != data.size()) {
    return -1;
  }
  return OwnPort(fd.V);
}

// The two lines of an answer from loopback of family.
std::string AnswerLines(int family, int type, int peerPort, const std::string& data) {
  return std::string("Receive ") + (type == SOCK_DGRAM ? "UDP" : "TCP") + " response" + Eol() +
         "From IP:" + (family == AF_INET6 ? "::1" : "127.0.0.1") +
         " Port:" + std::to_string(peerPort) + " " + data + " " + Hex(data) + Eol();
}

// Waits until the bind port is taken on IPv4 and IPv6 alike.
bool WaitBoundBoth(const std::string& proto, int port, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int families = 0;
    for (const NetSocket& s : NetSockets(proto)) {
      if (s.LocalPort != port || (proto == "tcp" && !s.Listening)) continue;
      families |= s.LocalIp.find(':') != std::string::npos ? 2 : 1;
    }
    if (families == 3) return true;
    usleep(10000);
  }
  return false;
}

bool Ipv6Loopback() {
  const Fd fd(BoundSocket(AF_INET6, SOCK_DGRAM));
  return fd.V >= 0;
}

// ---- options that cannot work ---------------------------------------------------

struct RefusedCase {
  const char* Name;
  std::vector<std::string> Args;  // the destination and payload are added
  bool Udp;
  std::string Error;  // the whole line, or its start when it ends with ": "
};

TEST(Devices, OptionsThatCannotWorkSendNothing) {
  const std::vector<RefusedCase> cases = {
      {"BroadcastOverTcp", {"-B"}, false, "Error: broadcast needs udp (-u)!"},
      {"JoinOverTcp", {"--join=239.1.2.3"}, false, "Error: joining a group needs udp (-u)!"},
      {"TtlZero", {"-u", "--ttl=0"}, true, "Error: ttl not valid!"},
      {"TtlTooLarge", {"-u", "--ttl=256"}, true, "Error: ttl not valid!"},
      {"TtlNotANumber", {"--ttl=many"}, false, "Error: ttl not valid!"},
      {"SourceNotLocal", {"-u", "-s", "192.0.2.1"}, true, "Error: "},
      {"SourceNotLocalTcp", {"-s", "192.0.2.1"}, false, "Error: "},
      {"SourceOfTheOtherFamily", {"-u", "-s", "::1"}, true, "Error: "},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Wine binds a UDP socket given an address to that address's interface
    // (see below), and one that no interface holds to none: it sends.
    if (WindowsTool() && c.Udp && std::string(c.Name) == "SourceNotLocal") continue;
    const int type = c.Udp ? SOCK_DGRAM : SOCK_STREAM;
    const Fd peer(BoundSocket(AF_INET, type));
    ASSERT_GE(peer.V, 0);
    const int port = OwnPort(peer.V);
    PortHold bind;
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-a", "127.0.0.1", "-p", std::to_string(port), "-d", "x", "-b",
                             bind.Text(), "-w", "100"});
    const RunResult r = RunTool(args, Holding(bind));
    const std::string head = kTitle + Eol();
    ASSERT_EQ(r.Out.compare(0, head.size(), head), 0) << r.Out;
    const std::string rest = r.Out.substr(head.size());
    EXPECT_EQ(rest.compare(0, c.Error.size(), c.Error), 0) << rest;
    EXPECT_EQ(CountOf(rest, Eol()), 1u) << rest;  // the error line only
    Arrival got;
    EXPECT_FALSE(Receive(peer.V, type, got, 200)) << "sent: " << got.Data;
  }
}

TEST(Devices, ListenWithADestinationOrPayloadIsRefused) {
  for (const std::vector<std::string>& given : std::vector<std::vector<std::string>>{
           {"-a", "127.0.0.1"}, {"-p", "7"}, {"-d", "x"}, {"-f", "/dev/null"}, {"--port=7"}}) {
    SCOPED_TRACE(given[0]);
    PortHold bind;
    std::vector<std::string> args = {"-l", "-u", "-b", bind.Text(), "-w", "100"};
    args.insert(args.end(), given.begin(), given.end());
    const RunResult r = RunTool(args, Holding(bind));
    EXPECT_EQ(r.Out, kTitle + Eol() + "Error: -l sends nothing: no -a, -p, -d or -f!" + Eol());
  }
}

// ---- listening ----------------------------------------------------------------

struct ListenCase {
  const char* Name;
  int Type;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.Name; }

class Listening : public ::testing::TestWithParam<ListenCase> {};

// Nothing is sent; an IPv4 and an IPv6 answer are shown, and -e 2 ends the
// endless wait (-w 0) once both came.
TEST_P(Listening, ShowsIpv4AndIpv6AnswersAndEndsOnThem) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const int type = GetParam().Type;
  const std::string proto = type == SOCK_DGRAM ? "udp" : "tcp";
  PortHold bind;
  std::vector<std::string> args = {"-l", "-b", bind.Text(), "-w", "0", "-e", "2"};
  if (type == SOCK_DGRAM) args.push_back("-u");
  BackgroundRun run(args, Holding(bind));
  ASSERT_TRUE(WaitBoundBoth(proto, bind.Port(), Scaled(10000)));
  const int port4 = Answer(AF_INET, type, bind.Port(), "four");
  ASSERT_GT(port4, 0);
  const std::string first = AnswerLines(AF_INET, type, port4, "four");
  ASSERT_TRUE(run.WaitForOut(first, Scaled(10000))) << run.Out();
  const int port6 = Answer(AF_INET6, type, bind.Port(), "six");
  ASSERT_GT(port6, 0);
  const RunResult r = run.Finish();
  ExpectCleanExit(r);
  EXPECT_EQ(r.Out, kTitle + Eol() + first + AnswerLines(AF_INET6, type, port6, "six"));
}

INSTANTIATE_TEST_SUITE_P(Devices, Listening,
                         ::testing::Values(ListenCase{"Udp", SOCK_DGRAM},
                                           ListenCase{"Tcp", SOCK_STREAM}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Devices, ListeningWithoutAnswersEndsWithTheWait) {
  PortHold bind;
  const RunResult text =
      RunAmbrel({"-l", "-u", "-b", bind.Text(), "-w", "200", "-e", "1"}, Holding(bind));
  EXPECT_FALSE(text.TimedOut);
  EXPECT_EQ(text.ExitStatus, 1);
  EXPECT_EQ(text.Out, kTitle + Eol());
  // JSON: no send event, the end event as always.
  PortHold bind2;
  const RunResult json = RunTool({"-l", "-j", "-b", bind2.Text(), "-w", "200"}, Holding(bind2));
  EXPECT_EQ(json.Out.rfind("{\"event\":\"end\",\"answers\":0,", 0), 0u) << json.Out;
  EXPECT_EQ(CountOf(json.Out, "\n"), 1u) << json.Out;
}

// ---- IPv6 at the bind port ---------------------------------------------------------

class Ipv6Destination : public ::testing::TestWithParam<ListenCase> {};

// The request goes to ::1, and the device answers over IPv6 to the bind
// port: shown, with its IPv6 address.
TEST_P(Ipv6Destination, AnswerAtTheBindPortIsShown) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const int type = GetParam().Type;
  const Fd device(BoundSocket(AF_INET6, type));
  ASSERT_GE(device.V, 0);
  const int port = OwnPort(device.V);
  PortHold bind;
  std::vector<std::string> args = {
      "-a", "::1",       "-p", std::to_string(port),         "-d", "who",
      "-b", bind.Text(), "-w", std::to_string(Scaled(5000)), "-e", "1"};
  if (type == SOCK_DGRAM) args.push_back("-u");
  BackgroundRun run(args, Holding(bind));
  Arrival request;
  ASSERT_TRUE(Receive(device.V, type, request, Scaled(10000)));
  EXPECT_EQ(request.Data, "who");
  EXPECT_EQ(TextOf(request.From), "::1");
  const int from = Answer(AF_INET6, type, bind.Port(), "here");
  ASSERT_GT(from, 0);
  const RunResult r = run.Finish();
  ExpectCleanExit(r);
  EXPECT_NE(r.Out.find(AnswerLines(AF_INET6, type, from, "here")), std::string::npos) << r.Out;
}

INSTANTIATE_TEST_SUITE_P(Devices, Ipv6Destination,
                         ::testing::Values(ListenCase{"Udp", SOCK_DGRAM},
                                           ListenCase{"Tcp", SOCK_STREAM}),
                         [](const auto& info) { return std::string(info.param.Name); });

// With an IPv4 destination the bind port stays IPv4 only, as it always was.
TEST(Devices, Ipv4DestinationLeavesTheBindPortIpv4Only) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  UdpSink sink;
  PortHold bind;
  BackgroundRun run({"-u", "-a", "127.0.0.1", "-p", std::to_string(sink.Port()), "-d", "x", "-b",
                     bind.Text(), "-w", std::to_string(Scaled(1000))},
                    Holding(bind));
  UdpSink::Datagram d;
  ASSERT_TRUE(sink.Receive(d, Scaled(10000)));
  bool v6 = false;
  for (const NetSocket& s : NetSockets("udp"))
    v6 = v6 || (s.LocalPort == bind.Port() && s.LocalIp.find(':') != std::string::npos);
  EXPECT_FALSE(v6);
  ExpectCleanExit(run.Finish());
}

// ---- the sending socket's own address -------------------------------------------

// -s 127.0.0.2: the destination sees the request come from that address,
// over UDP and over TCP, and the send line is as without it.
TEST(Devices, SourceAddressIsWhereTheRequestComesFrom) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    // Wine binds a UDP socket to the interface of the address given (so
    // that it takes broadcasts, as on Windows), and sends from the
    // interface's first address: 127.0.0.1 on loopback.
    if (type == SOCK_DGRAM && WindowsTool()) continue;
    const Fd device(BoundSocket(AF_INET, type));
    ASSERT_GE(device.V, 0);
    const int port = OwnPort(device.V);
    std::vector<std::string> args = {"-s", "127.0.0.2",          "-a", "127.0.0.1",
                                     "-p", std::to_string(port), "-d", "who"};
    if (type == SOCK_DGRAM) args.push_back("-u");
    BackgroundRun run(args);
    Arrival request;
    ASSERT_TRUE(Receive(device.V, type, request, Scaled(10000)));
    EXPECT_EQ(request.Data, "who");
    EXPECT_EQ(TextOf(request.From), "127.0.0.2");
    const RunResult r = run.Finish();
    ExpectCleanExit(r);
    const std::string proto = type == SOCK_DGRAM ? "UDP" : "TCP";
    EXPECT_EQ(r.Out, kTitle + Eol() + proto + " (" + std::to_string(PortOf(request.From)) +
                         ")://127.0.0.1:" + std::to_string(port) + " who" + Eol());
  }
}

}  // namespace
