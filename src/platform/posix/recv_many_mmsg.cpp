// Datagrams taken in batches with Linux's recvmmsg(): one call for all
// that are queued (up to 64).
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

namespace posix {

// recvmmsg() leaves a failure met after some datagrams on the socket
// itself: nothing is held here.
void ForgetHeldFailure(TSocket /*s*/) {}

}  // namespace posix

int32_t RecvFromMany(TSocket s, TRecvSlot* slots, size_t count, size_t& got) {
  got = 0;
  constexpr size_t kMost = 64;
  count = std::min(count, kMost);
  // Only the entries in use are filled, field by field: clearing all of
  // them would cost more than the call when one datagram is queued.
  std::array<mmsghdr, kMost> msgs;
  std::array<iovec, kMost> iov;
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = slots[i].Buf;
    iov[i].iov_len = slots[i].Cap;
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &slots[i].From;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_flags = 0;
    msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(s, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return posix::ReceiveFailure(s);
  got = static_cast<size_t>(n);
  for (size_t i = 0; i < got; ++i) slots[i].Len = msgs[i].msg_len;
  return 0;
}

}  // namespace platform::os
