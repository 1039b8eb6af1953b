// Accepting with Linux's accept4(): the connection is not inherited by
// child processes from the start.
#include <sys/socket.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t Accept(TSocket listener, TSocket& conn, sockaddr_storage& peer) {
  socklen_t len = sizeof(peer);
  conn = ::accept4(listener, posix::Raw(peer), &len, SOCK_CLOEXEC);
  return conn == kInvalidSocket ? posix::SysError() : 0;
}

}  // namespace platform::os
