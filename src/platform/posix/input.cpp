// Payload input on POSIX: a file or standard input, read for its bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

using posix::SysError;

int32_t OpenInput(const char* path, TInput& in) {
  in = TInput{};
  struct stat st {};
  if (path == nullptr) {
    in.Fd = STDIN_FILENO;
    // Closed at the start: held on /dev/null since, or still closed.
    if (posix::StandardHeldOnNull(STDIN_FILENO)) {
      in.Pending = EBADF;
      return 0;
    }
    if (::fstat(in.Fd, &st) != 0) {
      in.Pending = SysError();
      return 0;
    }
    in.MayStall = !S_ISREG(st.st_mode);
    return 0;
  }
  // Non-blocking: a FIFO that no writer has opened yet does not hold the
  // open (its reads wait for readiness instead, which a stop can end).
  int fd =
      ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) return SysError();
  // Never in the place of a closed standard descriptor.
  if (int32_t code = posix::SettleStandard(&fd, 1); code != 0) return code;
  in.Fd = fd;
  in.Owned = true;
  in.MayStall = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  return 0;
}

int32_t ReadInput(TInput& in, char* buf, size_t n, TSocket stop, size_t& got) {
  got = 0;
  if (in.Pending != 0) return in.Pending;
  for (;;) {
    if (in.MayStall) {
      // A pipe or FIFO may stall for good: the read starts once it has
      // something (or its end), unless the stop comes first. (A FIFO
      // opened before its writer is not at its end until a writer came.)
      std::array<pollfd, 2> p = {pollfd{in.Fd, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
      const nfds_t count = stop == kInvalidSocket ? 1 : 2;
      const int rc = ::poll(p.data(), count, -1);
      if (rc < 0 && errno != EINTR && errno != EAGAIN) return SysError();
      if (rc <= 0) continue;
      if (count == 2 && p[1].revents != 0) return EINTR;
    }
    const ssize_t k = ::read(in.Fd, buf, n);
    if (k >= 0) {
      got = static_cast<size_t>(k);
      return 0;
    }
    // Non-blocking (a FIFO, or standard input left so): wait for it.
    if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && in.MayStall)) continue;
    return SysError();
  }
}

void CloseInput(TInput& in) {
  if (in.Owned && in.Fd >= 0) ::close(in.Fd);
  in = TInput{};
}

}  // namespace platform::os
