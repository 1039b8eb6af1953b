// A regular file's bytes sent to a socket by the kernel: Linux sendfile().
#include <sys/sendfile.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t SendFromInput(TSocket s, TInput& in, size_t len, size_t& sent) {
  sent = 0;
  // Pipes, FIFOs and standard input keep their reads: only a regular file
  // opened here is known to stand still under a send from its position.
  if (in.MayStall || !in.Owned || in.Pending != 0) return kErrNotSupported;
  ssize_t n;
  do {
    n = ::sendfile(s, in.Fd, nullptr, len);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    sent = static_cast<size_t>(n);
    return 0;
  }
  // A file system that cannot hand its pages over: the reads still can.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kErrNotSupported;
  return posix::SysError();
}

}  // namespace platform::os
