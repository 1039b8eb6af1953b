// The wake-up as one Linux eventfd.
#include <sys/eventfd.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t OpenWake(TSocket& readEnd, TSocket& writeEnd) {
  // One descriptor: never read, so it stays readable once signalled.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return posix::SysError();
  if (int32_t code = posix::SettleStandard(&fd, 1); code != 0) return code;
  readEnd = fd;
  writeEnd = fd;
  return 0;
}

}  // namespace platform::os
