// A socket's dropped datagrams from Linux's SO_MEMINFO.
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

// Sets drops to 0 before any call, so every failure path leaves it at 0.
int32_t ReceiveDrops(TSocket s, uint32_t& drops) {
  drops = 0;
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(s, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) return posix::SysError();
  // The kernel may fill fewer counters than this header lists; when the drops slot lies past the
  // returned len, it is reported unsupported instead of read.
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return kErrNotSupported;
  drops = info[SK_MEMINFO_DROPS];
  return 0;
}

}  // namespace platform::os
