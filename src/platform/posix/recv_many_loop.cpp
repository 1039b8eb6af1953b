// Datagrams taken in batches on plain POSIX: one recvfrom() each, until
// none is queued.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

namespace {

// A failure RecvFromMany met after taking datagrams, held for the socket's
// next call, as recvmmsg() leaves it on the socket. One place: the tool
// receives in batches on one socket; a second socket's failure would take
// the place (and the first be lost, as a plain recvfrom() loses it).
constexpr uint64_t kNoneHeld = ~uint64_t{0};
std::atomic<uint64_t> heldFailure{kNoneHeld};

void HoldFailure(int fd, int32_t code) {
  heldFailure.store((uint64_t{static_cast<uint32_t>(fd)} << 32) | static_cast<uint32_t>(code));
}

int32_t TakeHeldFailure(int fd) {
  uint64_t held = heldFailure.load(std::memory_order_relaxed);
  if (held == kNoneHeld || static_cast<int>(held >> 32) != fd) return 0;
  if (!heldFailure.compare_exchange_strong(held, kNoneHeld)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(held));
}

}  // namespace

namespace posix {

void ForgetHeldFailure(TSocket s) { (void)TakeHeldFailure(s); }

}  // namespace posix

int32_t RecvFromMany(TSocket s, TRecvSlot* slots, size_t count, size_t& got) {
  got = 0;
  if (int32_t held = TakeHeldFailure(s); held != 0) return held;
  for (; got < count; ++got) {
    TRecvSlot& slot = slots[got];
    socklen_t fromLen = sizeof(slot.From);
    ssize_t n;
    do {
      n = ::recvfrom(s, slot.Buf, slot.Cap, MSG_DONTWAIT, posix::Raw(slot.From), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (got == 0) return posix::ReceiveFailure(s);
      // The datagrams taken go first; the failure waits for the next call.
      if (errno != EWOULDBLOCK && errno != EAGAIN) HoldFailure(s, posix::ReceiveFailure(s));
      return 0;
    }
    slot.Len = static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace platform::os
