// A listener's queued connections from Linux's TCP_INFO.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/os.h"

namespace platform::os {

bool QueuedConnections(TSocket listener, int& n) {
  n = 0;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  n = static_cast<int>(info.tcpi_unacked);  // of a listener: its accept queue
  return true;
}

}  // namespace platform::os
