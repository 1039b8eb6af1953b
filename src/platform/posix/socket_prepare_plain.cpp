// The modes that Linux's socket flags would give a new socket, set one call
// each (for socket_open_plain.cpp and accept_plain.cpp).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace platform::os::posix {

int32_t Prepare(int fd) {
  int32_t code =
      Result(::fcntl(fd, F_SETFD, FD_CLOEXEC));  // NOLINT(cppcoreguidelines-pro-type-vararg)
#if !defined(AMBREL_HAVE_MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  if (code == 0) code = Result(::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
#endif
  if (code != 0) ::close(fd);
  return code;
}

}  // namespace platform::os::posix
