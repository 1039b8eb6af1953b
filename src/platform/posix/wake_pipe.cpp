// The wake-up as a pipe, on plain POSIX.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t OpenWake(TSocket& readEnd, TSocket& writeEnd) {
  // A pipe whose read end is never read: readable once signalled. The
  // write end never makes the signalling thread wait.
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return posix::SysError();
  int32_t code = 0;
  for (int fd : fds) {
    if (code == 0)
      code = posix::Result(
          ::fcntl(fd, F_SETFD, FD_CLOEXEC));  // NOLINT(cppcoreguidelines-pro-type-vararg)
  }
  if (code == 0) code = SetNonBlocking(fds[1], true);
  if (code != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return code;
  }
  if (code = posix::SettleStandard(fds.data(), fds.size()); code != 0) return code;
  readEnd = fds[0];
  writeEnd = fds[1];
  return 0;
}

}  // namespace platform::os
