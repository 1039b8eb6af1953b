// Broadcast, multicast and hop limits on Windows, through the Winsock table.
#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

using win32::Api;
using win32::Result;
using win32::Winsock;

namespace {

// Returns WSANOTINITIALISED when the Winsock table cannot be loaded; otherwise Result turns
// SOCKET_ERROR into this thread's last socket error and any other return into 0.
int32_t SetOption(TSocket s, int level, int name, const void* value, int len) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->setsockopt(s, level, name, static_cast<const char*>(value), len));
}

// Only a reinterpretation of the storage; callers check ss_family for AF_INET first.
const sockaddr_in& In4(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr_in&>(sa);
}
const sockaddr_in6& In6(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr_in6&>(sa);
}

// An IPv6 address's interface, as far as its scope tells; 0 leaves it to
// the system.
DWORD ScopeOf6(const sockaddr_storage& local) {
  return local.ss_family == AF_INET6 ? In6(local).sin6_scope_id : 0;
}

}  // namespace

int32_t AllowBroadcast(TSocket s) {
  const BOOL on = TRUE;
  return SetOption(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

int32_t SetHopLimit(TSocket s, int family, int hops) {
  const DWORD value = static_cast<DWORD>(hops);
  // Any family other than AF_INET6 takes the IPv4 path below. The multicast limit is set only if
  // the unicast one succeeded, so the first failing code is returned.
  if (family == AF_INET6) {
    int32_t code = SetOption(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof(value));
    if (code == 0) code = SetOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof(value));
    return code;
  }
  int32_t code = SetOption(s, IPPROTO_IP, IP_TTL, &value, sizeof(value));
  if (code == 0) code = SetOption(s, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
  return code;
}

int32_t SetMulticastInterface(TSocket s, const sockaddr_storage& local) {
  if (local.ss_family == AF_INET) {
    const IN_ADDR where = In4(local).sin_addr;
    return SetOption(s, IPPROTO_IP, IP_MULTICAST_IF, &where, sizeof(where));
  }
  // Any non-AF_INET local, including AF_UNSPEC, gets here; a scope of 0 makes no call and returns
  // success, so the system keeps choosing the interface.
  const DWORD index = ScopeOf6(local);
  if (index == 0) return 0;
  return SetOption(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
}

int32_t JoinGroup(TSocket s, const sockaddr_storage& group, const sockaddr_storage& local) {
  if (group.ss_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = In4(group).sin_addr;
    // A local address that is not IPv4 leaves the zeroed interface, so the system picks one.
    if (local.ss_family == AF_INET) m.imr_interface = In4(local).sin_addr;
    return SetOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  }
  ipv6_mreq m{};
  m.ipv6mr_multiaddr = In6(group).sin6_addr;
  m.ipv6mr_interface = In6(group).sin6_scope_id;
  // The group's own scope wins; the local address's scope is used only when the group has none.
  if (m.ipv6mr_interface == 0) m.ipv6mr_interface = ScopeOf6(local);
  return SetOption(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof(m));
}

int32_t SetIpv6Only(TSocket s) {
  const DWORD on = 1;
  return SetOption(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
}

}  // namespace platform::os
