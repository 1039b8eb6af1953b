// A new socket on plain POSIX: socket(), then its modes one call each.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out, bool nonBlocking) {
  out = kInvalidSocket;
  TSocket s = ::socket(family, socktype, protocol);
  if (s == kInvalidSocket) return posix::SysError();
  int32_t code = posix::Prepare(s);
  if (code != 0) return code;
  if (code = posix::SettleStandard(&s, 1); code != 0) return code;
  if (nonBlocking) {
    code = SetNonBlocking(s, true);
    if (code != 0) {
      ::close(s);
      return code;
    }
  }
  out = s;
  return 0;
}

}  // namespace platform::os
