// Broadcast, multicast and hop limits on POSIX.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

using posix::Result;

namespace {

// Reinterprets the storage as the family's own struct without checking ss_family.
const sockaddr_in& In4(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr_in&>(sa);
}
const sockaddr_in6& In6(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr_in6&>(sa);
}

// The interface of an IPv6 address: its scope, or the interface that holds
// it; 0 (the system's choice) when neither tells.
unsigned InterfaceOf6(const sockaddr_storage& local) {
  if (local.ss_family != AF_INET6) return 0;
  const sockaddr_in6& want = In6(local);
  // A nonzero scope id already names the interface, so the interface list is not read.
  if (want.sin6_scope_id != 0) return want.sin6_scope_id;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return 0;
  unsigned index = 0;
  // Stops at the first interface that holds the same address. If if_nametoindex gives 0, the loop
  // keeps looking.
  for (const ifaddrs* i = all; i != nullptr && index == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* have = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    if (std::memcmp(&have->sin6_addr, &want.sin6_addr, sizeof(in6_addr)) == 0)
      index = ::if_nametoindex(i->ifa_name);
  }
  ::freeifaddrs(all);
  // 0 when no interface holds the address or the list could not be read; the system then chooses.
  return index;
}

}  // namespace

int32_t AllowBroadcast(TSocket s) {
  const int on = 1;
  return Result(::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)));
}

// IPv6 sets the unicast hops, then the multicast hops. The second is tried only after the first
// succeeded, and the first failure is what is returned.
int32_t SetHopLimit(TSocket s, int family, int hops) {
  if (family == AF_INET6) {
    int32_t code = Result(::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)));
    if (code == 0)
      code = Result(::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)));
    return code;
  }
  // A failed IP_TTL is returned without trying the multicast TTL.
  int32_t code = Result(::setsockopt(s, IPPROTO_IP, IP_TTL, &hops, sizeof(hops)));
  // Linux takes an int; some systems only the byte the field is.
  if (code == 0 && ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops)) != 0) {
    // Only the low byte of hops is kept, so values of 0-255 pass unchanged.
    const unsigned char byte = static_cast<unsigned char>(hops);
    code = Result(::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &byte, sizeof(byte)));
  }
  return code;
}

// IPv4 names the interface by its address. Any other family goes through InterfaceOf6; when that
// finds no index, the option is left unset and 0 returned, keeping the system's default.
int32_t SetMulticastInterface(TSocket s, const sockaddr_storage& local) {
  if (local.ss_family == AF_INET) {
    const in_addr where = In4(local).sin_addr;
    return Result(::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &where, sizeof(where)));
  }
  const unsigned index = InterfaceOf6(local);
  if (index == 0) return 0;
  return Result(::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)));
}

int32_t JoinGroup(TSocket s, const sockaddr_storage& group, const sockaddr_storage& local) {
  if (group.ss_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = In4(group).sin_addr;
    // Any interface unless local is an IPv4 address, which then names it.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (local.ss_family == AF_INET) m.imr_interface = In4(local).sin_addr;
    return Result(::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
  }
  ipv6_mreq m{};
  m.ipv6mr_multiaddr = In6(group).sin6_addr;
  // A scope id on the group address takes precedence over local's interface. When both give 0, the
  // system chooses.
  m.ipv6mr_interface = In6(group).sin6_scope_id;
  if (m.ipv6mr_interface == 0) m.ipv6mr_interface = InterfaceOf6(local);
  return Result(::setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m)));
}

// Limits an IPv6 socket to IPv6 traffic, without IPv4-mapped addresses.
int32_t SetIpv6Only(TSocket s) {
  const int on = 1;
  return Result(::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)));
}

}  // namespace platform::os
