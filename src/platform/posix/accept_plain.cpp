// Accepting on plain POSIX: accept(), then the connection's modes.
#include <sys/socket.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t Accept(TSocket listener, TSocket& conn, sockaddr_storage& peer) {
  socklen_t len = sizeof(peer);
  conn = ::accept(listener, posix::Raw(peer), &len);
  if (conn == kInvalidSocket) return posix::SysError();
  int32_t code = posix::Prepare(conn);
  if (code != 0) conn = kInvalidSocket;
  return code;
}

}  // namespace platform::os
