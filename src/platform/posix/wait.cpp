// Waiting on POSIX: readiness waits with poll(), and the wake-up's signal
// and close (its making is in wake_*.cpp).
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

using posix::kPollEnded;
using posix::SysError;

int32_t WaitReadable(TSocket a, TSocket b, int timeoutMs, bool& aReady, bool& bReady) {
  aReady = bReady = false;
  pollfd fds[2];
  nfds_t count = 0;
  int ai = -1, bi = -1;
  if (a != kInvalidSocket) {
    fds[count] = pollfd{a, POLLIN, 0};
    ai = static_cast<int>(count++);
  }
  if (b != kInvalidSocket) {
    fds[count] = pollfd{b, POLLIN, 0};
    bi = static_cast<int>(count++);
  }
  int rc = ::poll(fds, count, timeoutMs);
  if (rc < 0) return SysError();
  if (ai >= 0) aReady = (fds[ai].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  if (bi >= 0) bReady = fds[bi].revents != 0;
  return 0;
}

int32_t WaitAnyReadable(TWatch* watch, size_t count, int timeoutMs) {
  // A few on the stack; more in one array per thread, reused, as the set
  // changes a little every pass. (A thread that never needs the array
  // never makes it, nor registers its end.)
  constexpr size_t kOnStack = 8;
  std::array<pollfd, kOnStack> few{};
  pollfd* fds = few.data();
  if (count > kOnStack) {
    thread_local std::vector<pollfd> many;
    many.resize(count);
    fds = many.data();
  }
  for (size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{watch[i].Handle, static_cast<short>(POLLIN | kPollEnded), 0};
    watch[i].Ready = false;
    watch[i].Ended = false;
  }
  int rc = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
  if (rc < 0) return SysError();
  for (size_t i = 0; i < count; ++i) {
    watch[i].Ready = fds[i].revents != 0;
    watch[i].Ended = (fds[i].revents & kPollEnded) != 0;
  }
  return 0;
}

namespace {

// One poll of s for room to write and of stop (if valid) for a signal;
// what s showed goes to events. 0, or the failure.
int32_t PollWritable(TSocket s, TSocket stop, int timeoutMs, short& events, bool& stopped) {
  std::array<pollfd, 2> p = {pollfd{s, POLLOUT, 0}, pollfd{stop, POLLIN, 0}};
  const nfds_t count = stop == kInvalidSocket ? 1 : 2;
  int rc;
  do {
    rc = ::poll(p.data(), count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return SysError();
  events = p[0].revents;
  stopped = count == 2 && p[1].revents != 0;
  return 0;
}

}  // namespace

int32_t WaitWritable(TSocket s, TSocket stop, int timeoutMs, bool& ready, bool& stopped) {
  ready = stopped = false;
  short events = 0;
  if (const int32_t code = PollWritable(s, stop, timeoutMs, events, stopped)) return code;
  ready = (events & (POLLOUT | POLLERR | POLLHUP)) != 0;
  return 0;
}

int32_t WaitConnected(TSocket s, TSocket stop, int timeoutMs, bool& done, bool& stopped,
                      int32_t& pending) {
  done = stopped = false;
  pending = 0;
  short events = 0;
  if (const int32_t code = PollWritable(s, stop, timeoutMs, events, stopped)) return code;
  done = (events & (POLLOUT | POLLERR | POLLHUP)) != 0;
  // A failed connect is flagged POLLERR (and POLLHUP); writable alone is
  // connected.
  if (!done || (events & (POLLERR | POLLHUP)) == 0) return 0;
  return PendingError(s, pending);
}

void SignalWake(TSocket writeEnd) {
  // writev, as for stdout: a run that is never interrupted never binds
  // write (the interrupt's handler writes with it, as write is
  // async-signal-safe).
  uint64_t one = 1;
  iovec part{&one, sizeof(one)};
  (void)!::writev(writeEnd, &part, 1);
}

void CloseWake(TSocket readEnd, TSocket writeEnd) {
  if (readEnd != kInvalidSocket) ::close(readEnd);
  if (writeEnd != kInvalidSocket && writeEnd != readEnd) ::close(writeEnd);
}

}  // namespace platform::os
