// The resolver on Windows: getaddrinfo() and the address literals, from
// the Winsock table.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

using win32::Api;
using win32::Raw;
using win32::Winsock;

// Builds the hints from the arguments, asks getaddrinfo() and keeps only the first result it lists
// in out; the list is freed before returning, so out holds a copy.
int32_t Resolve(const char* host, const char* port, int family, int socktype, int protocol,
                int flags, TResolved& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  // getaddrinfo() gives its failures as Windows Sockets numbers already.
  int rc = ws->getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  // A zero result with an empty list is still a failure for the caller, reported as host not
  // found.
  if (res == nullptr) return WSAHOST_NOT_FOUND;
  // The copy is bounded by the size of out.Addr.
  std::memcpy(&out.Addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(out.Addr)));
  out.Len = static_cast<socklen_t>(res->ai_addrlen);
  out.Family = res->ai_family;
  ws->freeaddrinfo(res);
  return 0;
}

bool IsAddressLiteral(int family, const char* text, void* addr) {
  const Winsock* ws = Api();
  if (ws == nullptr) return false;
  unsigned char probe[sizeof(in6_addr)];
  // inet_pton() returns 1 only for a valid literal of that family; without addr it writes into
  // probe, sized for an IPv6 address.
  return ws->inet_pton(family, text, addr != nullptr ? addr : probe) == 1;
}

bool NumericHost6(const sockaddr_storage& sa, std::string& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return false;
  char host[NI_MAXHOST];
  // The length given is that of sockaddr_in6, so sa is read as IPv6; both flags keep the result
  // numeric, with no lookup.
  if (ws->getnameinfo(Raw(sa), sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  out = host;
  return true;
}

}  // namespace platform::os
