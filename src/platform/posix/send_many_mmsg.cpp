// The same datagram sent many times with Linux's sendmmsg(): one call for
// up to 64 of them.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

int32_t SendToMany(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
                   socklen_t toLen, size_t count, size_t& sent) {
  sent = 0;
  constexpr size_t kMost = 64;
  count = std::min(count, kMost);
  if (count == 0) return 0;
  // Every entry names the same bytes and destination.
  iovec iov{const_cast<char*>(data), len};
  std::array<mmsghdr, kMost> msgs{};
  for (size_t i = 0; i < count; ++i) {
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(posix::Raw(to));
    h.msg_namelen = toLen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::sendmmsg(s, msgs.data(), static_cast<unsigned>(count), posix::kNoSignal);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return posix::SysError();
  // A failure after some went out is met again by the next call.
  sent = static_cast<size_t>(n);
  return 0;
}

}  // namespace platform::os
