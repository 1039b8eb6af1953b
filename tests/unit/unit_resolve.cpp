// Numeric addresses with plain port numbers are filled without the
// resolver: the record must be the one the resolver itself gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <net/if.h>
#endif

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
  int Family;    // the resolver's family for the literal
  bool Passive;  // the wildcard: the resolver is asked without a host
};

TEST(Resolve, NumericAddressesGiveTheResolversRecord) {
  const ClientCase cases[] = {
      {"127.0.0.1", "55012", AF_INET, false},   {"127.0.0.1", "0", AF_INET, false},
      {"127.0.0.1", "65535", AF_INET, false},   {"127.0.0.1", "00080", AF_INET, false},
      {"10.20.30.40", "1", AF_INET, false},     {"9.99.100.209", "2", AF_INET, false},
      {"255.255.255.255", "9", AF_INET, false}, {"::1", "7", AF_INET6, false},
      {"fe80::1:2", "443", AF_INET6, false},    {"::ffff:127.0.0.1", "80", AF_INET6, false},
      {"0.0.0.0", "55012", AF_INET, true},      {"::0", "55012", AF_INET6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + " port " + c.Port);
    for (int socktype : {SOCK_STREAM, SOCK_DGRAM}) {
      const int protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
      TResolved want;
      ASSERT_EQ(platform::os::Resolve(c.Passive ? nullptr : c.Host, c.Port, c.Family, socktype,
                                      protocol, c.Passive ? AI_PASSIVE : AI_NUMERICHOST, want),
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

#ifndef _WIN32
// A text with a ':' is an IPv6 literal, a scope among it, and is read as one
// (never handed to a name lookup that would ask a DNS server).
TEST(Resolve, ScopedIpv6LiteralNamesItsInterface) {
  TResolved got;
  ASSERT_EQ(sockets::ResolveClient("fe80::1%lo", "7000", SOCK_DGRAM, IPPROTO_UDP, got), 0);
  ASSERT_EQ(got.Family, AF_INET6);
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(got.Addr);
  EXPECT_EQ(sin6.sin6_scope_id, if_nametoindex("lo"));
  EXPECT_EQ(sockets::AddressText(got.Addr), "fe80::1%lo");
  EXPECT_EQ(sockets::AddressPort(got.Addr), 7000);
}
#endif

TEST(Resolve, BindPortGivesTheResolversWildcardRecord) {
  for (const char* port : {"55012", "0", "1", "65535", "007"}) {
    SCOPED_TRACE(port);
    TResolved want;
    ASSERT_EQ(
        platform::os::Resolve(nullptr, port, AF_INET, SOCK_DGRAM, IPPROTO_UDP, AI_PASSIVE, want),
        0);
    TResolved got;
    ASSERT_EQ(sockets::ResolvePassive(AF_INET, port, SOCK_DGRAM, IPPROTO_UDP, got), 0);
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
    EXPECT_EQ(sockets::ResolveClient("127.0.0.1", port, SOCK_STREAM, IPPROTO_TCP, got), wantCode);
    if (wantCode == 0) ExpectSameRecord(got, want);
  }
}

// Numbers that a resolver would wrap into another port (65547 into 11)
// are refused as an unknown service, for a destination and a bind port.
TEST(Resolve, NumbersBeyondThePortRangeAreUnknownServices) {
  for (const char* port :
       {"65536", "65547", "99999", "123456", "+70000", " 65536", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("port '") + port + "'");
    TResolved got;
    EXPECT_EQ(sockets::ResolveClient("127.0.0.1", port, SOCK_STREAM, IPPROTO_TCP, got),
              platform::wsa::kTypeNotFound);
    EXPECT_EQ(sockets::ResolveClient("::1", port, SOCK_DGRAM, IPPROTO_UDP, got),
              platform::wsa::kTypeNotFound);
    EXPECT_EQ(sockets::ResolvePassive(AF_INET, port, SOCK_STREAM, IPPROTO_TCP, got),
              platform::wsa::kTypeNotFound);
  }
}

#ifndef _WIN32
// IPv4 literals are read without inet_pton: a text is one exactly when
// inet_pton reads it, and gives the same four bytes. Every text of up to 7
// characters over digits, dots and a letter, then longer ones at random
// (a fixed seed) and the edges by hand.
TEST(Resolve, Ipv4LiteralsAreReadAsInetPtonReadsThem) {
  const auto same = [](const std::string& text) {
    unsigned char want[4] = {}, got[4] = {};
    const bool wanted = ::inet_pton(AF_INET, text.c_str(), want) == 1;
    const bool read = platform::os::IsAddressLiteral(AF_INET, text.c_str(), got);
    if (wanted != read) return false;
    return !wanted || std::memcmp(want, got, sizeof(want)) == 0;
  };
  const std::string alphabet = "0125.9a";
  std::string text;
  int failures = 0;
  // Odometer over the alphabet: each length in turn, bounded by its count.
  for (size_t length = 0; length <= 7 && failures < 5; ++length) {
    std::vector<size_t> at(length, 0);
    for (;;) {
      text.resize(length);
      for (size_t i = 0; i < length; ++i) text[i] = alphabet[at[i]];
      if (!same(text)) {
        ADD_FAILURE() << "text \"" << text << "\"";
        if (++failures >= 5) break;
      }
      size_t i = 0;
      while (i < length && ++at[i] == alphabet.size()) at[i++] = 0;
      if (i == length) break;
    }
  }
  std::mt19937 random(12345);
  const std::string wide = "0123456789..";
  for (int n = 0; n < 200000 && failures < 5; ++n) {
    text.resize(7 + random() % 10);
    for (char& c : text) c = wide[random() % wide.size()];
    if (!same(text)) {
      ADD_FAILURE() << "text \"" << text << "\"";
      ++failures;
    }
  }
  for (const char* edge :
       {"255.255.255.255", "256.1.1.1", "1.1.1.256", "01.1.1.1", "1.1.1.01", "0.0.0.0", "1.2.3.4.",
        ".1.2.3.4", "1..2.3", "1.2.3", "1.2.3.4.5", "1000.1.1.1", "127.0.0.1 ", " 127.0.0.1",
        "1.2.3.-4", "+1.2.3.4", "0x7f.0.0.1", ""}) {
    EXPECT_TRUE(same(edge)) << "text \"" << edge << "\"";
  }
}
#endif

}  // namespace
