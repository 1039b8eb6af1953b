// A new socket with Linux's SOCK_CLOEXEC and SOCK_NONBLOCK: one call.
#include <sys/socket.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out, bool nonBlocking) {
  TSocket s =
      ::socket(family, socktype | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (s == kInvalidSocket) return posix::SysError();
  if (int32_t code = posix::SettleStandard(&s, 1); code != 0) return code;
  out = s;
  return 0;
}

}  // namespace platform::os
