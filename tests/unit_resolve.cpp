// Numeric addresses with plain port numbers are filled without the
// resolver: the record must be the one the resolver itself gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/os.h"
#include "console/output.h"
#include "sockets/sockets.h"

namespace {

using platform::TResolved;

void ExpectSameRecord(const TResolved& got, const TResolved& want) {
  EXPECT_EQ(got.Family, want.Family);
  ASSERT_EQ(got.Len, want.Len);
  EXPECT_EQ(std::memcmp(&got.Addr, &want.Addr, static_cast<size_t>(want.Len)), 0);
  EXPECT_EQ(sockets::AddressText(got.Addr), sockets::AddressText(want.Addr));
  EXPECT_EQ(sockets::AddressPort(got.Addr), sockets::AddressPort(want.Addr));
}

struct ClientCase {
  const char* Host;
  const char* Port;
  int Family;  // the resolver's family for the literal
  bool Passive;  // the wildcard: the resolver is asked without a host
};

TEST(Resolve, NumericAddressesGiveTheResolversRecord) {
  const ClientCase cases[] = {
      {"127.0.0.1", "55012", AF_INET, false},
      {"127.0.0.1", "0", AF_INET, false},
      {"127.0.0.1", "65535", AF_INET, false},
      {"127.0.0.1", "00080", AF_INET, false},
      {"10.20.30.40", "1", AF_INET, false},
      {"9.99.100.209", "2", AF_INET, false},
      {"255.255.255.255", "9", AF_INET, false},
      {"::1", "7", AF_INET6, false},
      {"fe80::1:2", "443", AF_INET6, false},
      {"::ffff:127.0.0.1", "80", AF_INET6, false},
      {"0.0.0.0", "55012", AF_INET, true},
      {"::0", "55012", AF_INET6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + " port " + c.Port);
    for (int socktype : {SOCK_STREAM, SOCK_DGRAM}) {
      const int protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
      TResolved want;
      ASSERT_EQ(platform::os::Resolve(c.Passive ? nullptr : c.Host, c.Port, c.Family,
                                      socktype, protocol,
                                      c.Passive ? AI_PASSIVE : AI_NUMERICHOST, want),
                0);
      TResolved got;
      ASSERT_EQ(sockets::ResolveClient(c.Host, c.Port, socktype, protocol, got), 0);
      ExpectSameRecord(got, want);
      // An IPv4 literal reads back as it was written.
      if (c.Family == AF_INET) {
        EXPECT_EQ(sockets::AddressText(got.Addr), c.Host);
      }
    }
  }
}

TEST(Resolve, BindPortGivesTheResolversWildcardRecord) {
  for (const char* port : {"55012", "0", "1", "65535", "007"}) {
    SCOPED_TRACE(port);
    TResolved want;
    ASSERT_EQ(platform::os::Resolve(nullptr, port, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                    AI_PASSIVE, want),
              0);
    TResolved got;
    ASSERT_EQ(sockets::ResolvePassive4(port, SOCK_DGRAM, IPPROTO_UDP, got), 0);
    ExpectSameRecord(got, want);
  }
}

TEST(Resolve, PortTextsBeyondPlainNumbersFollowTheResolver) {
  // Texts a shortcut could read differently from the resolver.
  for (const char* port : {"-1", "+80", " 80", "80 ", "0x50", ""}) {
    SCOPED_TRACE(std::string("port '") + port + "'");
    TResolved want;
    const int32_t wantCode = platform::os::Resolve("127.0.0.1", port, AF_INET, SOCK_STREAM,
                                                   IPPROTO_TCP, AI_NUMERICHOST, want);
    TResolved got;
    EXPECT_EQ(sockets::ResolveClient("127.0.0.1", port, SOCK_STREAM, IPPROTO_TCP, got),
              wantCode);
    if (wantCode == 0) ExpectSameRecord(got, want);
  }
}

// Numbers that a resolver would wrap into another port (65547 into 11)
// are refused as an unknown service, for a destination and a bind port.
TEST(Resolve, NumbersBeyondThePortRangeAreUnknownServices) {
  for (const char* port : {"65536", "65547", "99999", "123456", "+70000", " 65536",
                           "99999999999999999999"}) {
    SCOPED_TRACE(std::string("port '") + port + "'");
    TResolved got;
    EXPECT_EQ(sockets::ResolveClient("127.0.0.1", port, SOCK_STREAM, IPPROTO_TCP, got),
              platform::wsa::kTypeNotFound);
    EXPECT_EQ(sockets::ResolveClient("::1", port, SOCK_DGRAM, IPPROTO_UDP, got),
              platform::wsa::kTypeNotFound);
    EXPECT_EQ(sockets::ResolvePassive4(port, SOCK_STREAM, IPPROTO_TCP, got),
              platform::wsa::kTypeNotFound);
  }
}

}  // namespace
