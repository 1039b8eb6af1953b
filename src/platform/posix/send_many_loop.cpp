// The same datagram sent many times on plain POSIX: one sendto() each.
#include <sys/socket.h>

#include "platform/os.h"

namespace platform::os {

int32_t SendToMany(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
                   socklen_t toLen, size_t count, size_t& sent) {
  sent = 0;
  for (; sent < count; ++sent) {
    // The datagrams that went out go first; the failure is met again by
    // the next call.
    const int32_t code = SendTo(s, data, len, to, toLen);
    if (code != 0) return sent == 0 ? code : 0;
  }
  return 0;
}

}  // namespace platform::os
