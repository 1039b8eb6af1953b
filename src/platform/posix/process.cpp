// Process and console on POSIX: start-up, the standard descriptors, stdout
// writes and the interrupts.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

namespace {

// Whether a failed write to stdout only has to wait: a descriptor that a
// parent left non-blocking reports a full pipe as EAGAIN. Waits for room
// then, as long as a reader is slow, but not after the pipe broke or closed
// (poll reports that as ready, and the next write says why).
bool WaitForStdoutRoom() {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, -1);
    if (rc > 0) return (p.revents & POLLNVAL) == 0;
    if (rc < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// The interrupt caught (its signal number), and the wake-up it signals.
// Lock-free atomics: the handler may touch nothing else.
std::atomic<int> caughtSignal{0};
std::atomic<int> interruptWake{-1};
constexpr std::array<int, 2> kInterrupts = {SIGINT, SIGTERM};

void SetDefault(int sig) {
  struct sigaction dfl {};  // zeroed: an empty mask
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(sig, &dfl, nullptr);
}

// Async-signal-safe calls only.
void OnInterrupt(int sig) {
  const int savedErrno = errno;
  // A second interrupt ends the process, whatever it is waiting on.
  for (int s : kInterrupts) SetDefault(s);
  int none = 0;
  if (caughtSignal.compare_exchange_strong(none, sig)) {
    const int wake = interruptWake.load();
    const uint64_t one = 1;
    if (wake >= 0)
      (void)!::write(wake, &one, sizeof(one));  // SignalWake's writev is not listed safe
  } else {
    // The other interrupt came inside the first one's handler: it is the
    // second, and ends the process once this handler returns.
    (void)::raise(sig);
  }
  errno = savedErrno;
}

// A descriptor of 0..2 left closed by the caller would go to the first
// pipe or socket made here, and output would land in it. The first ones
// the program makes (OpenWake or OpenSocket, before any other) tell, for
// no call of their own: a new descriptor takes the lowest free number, so
// above 2 all three are open. Else each new one is moved above them, and
// every missing one is held on /dev/null.
std::atomic<bool> standardKnownOpen{false};
// Which of them (bit fd) were found closed and are held on /dev/null.
std::atomic<unsigned> standardHeld{0};

}  // namespace

namespace posix {

int32_t SettleStandard(int* fds, size_t n) {
  if (standardKnownOpen.load(std::memory_order_relaxed)) return 0;
  bool low = false;
  for (size_t i = 0; i < n; ++i) low = low || fds[i] <= STDERR_FILENO;
  int32_t code = 0;
  if (low) {
    for (size_t i = 0; i < n; ++i) {
      if (fds[i] > STDERR_FILENO) continue;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
      const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0 && code == 0) code = SysError();
      ::close(fds[i]);
      fds[i] = moved;
    }
    // open() takes the lowest free number: in this order, the missing one.
    std::array<pollfd, 3> std{};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) std[static_cast<size_t>(fd)].fd = fd;
    if (::poll(std.data(), std.size(), 0) > 0) {
      for (const pollfd& p : std) {
        if ((p.revents & POLLNVAL) == 0) continue;
        standardHeld.fetch_or(1U << p.fd, std::memory_order_relaxed);
        int held = ::open("/dev/null", O_RDWR);        // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (held >= 0 && held != p.fd) ::close(held);  // not ours to keep
      }
    }
    if (code != 0) {
      for (size_t i = 0; i < n; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    }
  }
  standardKnownOpen.store(true, std::memory_order_relaxed);
  return code;
}

bool StandardHeldOnNull(int fd) {
  return standardKnownOpen.load(std::memory_order_relaxed) &&
         (standardHeld.load(std::memory_order_relaxed) & (1U << fd)) != 0;
}

// Worker threads block every signal from their first step, so that each
// one goes to the main thread, under the mask the program was started with:
// an interrupt to the thread that waits for it (an emulator may not
// interrupt a thread blocked in a write to run a handler there), and a
// signal the caller blocked stays pending as it would.
void HoldSignals() {
  sigset_t set;
  sigfillset(&set);
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace posix

// ---- process and console ----------------------------------------------------

bool Startup(const TStartupTuning& tuning) {
  posix::TuneHeap(tuning);
  posix::UseThreadStacks(tuning.Stacks, tuning.StackCount);
  // A peer that resets, or a closed stdout, must give an error, not a signal.
  // sigaction, as for the interrupts: one libc entry point fewer to bind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  return true;
}

bool CatchInterrupts(TSocket wake) {
  interruptWake.store(wake);
  bool caught = false;
  for (int sig : kInterrupts) {
    struct sigaction on {};
    // No mask beyond the signal itself: the handler is safe to run inside
    // itself for the other one (the first one caught wins), and the empty
    // set is the zeroed one, with no libc call to bind for it.
    on.sa_handler = OnInterrupt;
    // Restarted calls: the interrupt is seen where the run waits for it,
    // not as a failure of whatever call it happened to land in.
    on.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &on, &old) != 0) continue;
    // An ignored interrupt stays ignored (a background job's): put back at
    // once, one call instead of a look before every setting.
    if (old.sa_handler == SIG_IGN) {
      (void)::sigaction(sig, &old, nullptr);
      continue;
    }
    caught = true;
  }
  return caught;
}

bool Interrupted() { return caughtSignal.load() != 0; }

void EndByInterrupt() {
  const int sig = caughtSignal.load();
  if (sig == 0) return;
  SetDefault(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

const char* TargetName() {
#if defined(__linux__)
  return "Linux";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(__FreeBSD__)
  return "FreeBSD";
#elif defined(__OpenBSD__)
  return "OpenBSD";
#elif defined(__NetBSD__)
  return "NetBSD";
#else
  return "Unix";
#endif
}

size_t WriteStdout(const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(STDOUT_FILENO, p + done, n - done);
    if (k < 0) {
      if (errno == EINTR || WaitForStdoutRoom()) continue;
      break;  // closed or broken stdout: nothing more can be shown
    }
    done += static_cast<size_t>(k);
  }
  return done;
}

bool WriteStdoutParts(const std::string_view* parts, size_t count) {
  constexpr size_t kMaxVectors = 16;
  size_t i = 0;    // first part not yet written in full
  size_t off = 0;  // bytes of parts[i] already written
  while (i < count) {
    iovec iov[kMaxVectors];
    int n = 0;
    for (size_t j = i; j < count && n < static_cast<int>(kMaxVectors); ++j) {
      const size_t skip = j == i ? off : 0;
      if (parts[j].size() == skip) continue;
      // writev() never writes through iov_base.
      iov[n].iov_base = const_cast<char*>(parts[j].data() + skip);
      iov[n].iov_len = parts[j].size() - skip;
      ++n;
    }
    if (n == 0) return true;  // only empty parts left
    ssize_t k = ::writev(STDOUT_FILENO, iov, n);
    if (k < 0) {
      if (errno == EINTR || WaitForStdoutRoom()) continue;
      return false;  // closed or broken stdout: nothing more can be shown
    }
    // Past what was taken; a partial write resumes inside its part.
    auto left = static_cast<size_t>(k);
    while (i < count && left >= parts[i].size() - off) {
      left -= parts[i].size() - off;
      off = 0;
      ++i;
    }
    off += left;
  }
  return true;
}

bool StdoutIsFile() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform::os
