// A regular file's bytes sent to a socket by the kernel: Linux sendfile().
#include <sys/sendfile.h>
#include <unistd.h>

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
  const int32_t code = posix::SysError();
  // A file system that cannot hand its pages over: the reads still can.
  if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) return kErrNotSupported;
  if (code == EAGAIN) return code;
  // The file's failure or the connection's: a read of the file tells. The
  // file's is left to its next read, so that it is said as a read failure.
  char probe = 0;
  const off_t at = ::lseek(in.Fd, 0, SEEK_CUR);
  if (at >= 0 && ::pread(in.Fd, &probe, 1, at) >= 0) return code;
  in.Pending = posix::SysError();
  return kErrNotSupported;
}

}  // namespace platform::os
