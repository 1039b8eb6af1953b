// The resolver on POSIX: getaddrinfo() and the address literals, with the
// failures in Windows Sockets numbering.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

using posix::Raw;
using posix::SysError;

namespace {

// Resolver failures in Windows Sockets numbering, so that every platform
// shows the same texts.
int32_t ResolverCode(int rc) {
  switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return wsa::kHostNotFound;
    case EAI_AGAIN: return wsa::kTryAgain;
    case EAI_FAIL: return wsa::kNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return wsa::kNoData;  // NOLINT(bugprone-branch-clone): two codes, one row
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return wsa::kNoData;
#endif
    case EAI_FAMILY: return wsa::kAddressFamilyNotSupported;
    case EAI_SOCKTYPE: return wsa::kSocketTypeNotSupported;
    case EAI_SERVICE: return wsa::kTypeNotFound;
    case EAI_MEMORY: return wsa::kNoBufferSpace;
    case EAI_BADFLAGS: return wsa::kInvalidArgument;
    case EAI_SYSTEM: return SysError();
    default: return wsa::kNoRecovery;
  }
}

}  // namespace

int32_t Resolve(const char* host, const char* port, int family, int socktype, int protocol,
                int flags, TResolved& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return ResolverCode(rc);
  if (res == nullptr) return wsa::kHostNotFound;
  std::memcpy(&out.Addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(out.Addr)));
  out.Len = static_cast<socklen_t>(res->ai_addrlen);
  out.Family = res->ai_family;
  ::freeaddrinfo(res);
  return 0;
}

namespace {

// inet_pton's IPv4 form, read here: four decimal parts of 0-255 without
// leading zeros, split by dots, nothing else. Every run reads its address,
// and this way it need not bind inet_pton to do so.
bool Ipv4Literal(const char* text, void* addr) {
  unsigned char parts[4] = {};
  int count = 0;
  bool digit = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (digit && parts[count - 1] == 0) return false;  // a leading zero
      const unsigned v = (digit ? parts[count - 1] * 10u : 0u) + static_cast<unsigned>(c - '0');
      if (v > 255) return false;
      if (!digit) {
        if (++count > 4) return false;
        digit = true;
      }
      parts[count - 1] = static_cast<unsigned char>(v);
    } else if (c == '.' && digit && count < 4) {
      digit = false;
    } else {
      return false;
    }
  }
  if (count < 4 || !digit) return false;
  if (addr != nullptr) std::memcpy(addr, parts, sizeof(parts));
  return true;
}

}  // namespace

bool IsAddressLiteral(int family, const char* text, void* addr) {
  if (family == AF_INET) return Ipv4Literal(text, addr);
  unsigned char probe[sizeof(in6_addr)];
  return ::inet_pton(family, text, addr != nullptr ? addr : probe) == 1;
}

bool NumericHost6(const sockaddr_storage& sa, std::string& out) {
  char host[NI_MAXHOST];
  if (::getnameinfo(Raw(sa), sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  out = host;
  return true;
}

}  // namespace platform::os
