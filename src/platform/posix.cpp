// The OS primitives on POSIX systems: system calls and their error codes.
// The Linux calls are used where the build found them (AMBREL_HAVE_*, from
// cmake/PlatformChecks.cmake); elsewhere a plain POSIX sequence does the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef AMBREL_HAVE_MALLOPT
#include <malloc.h>
#endif
#ifdef AMBREL_HAVE_TCP_INFO
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#ifdef AMBREL_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif
#ifdef AMBREL_HAVE_SO_MEMINFO
#include <linux/sock_diag.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <vector>

#include "os.h"

namespace platform::os {

namespace {

// Every failed call becomes a last-error code here.
int32_t SysError() { return errno == 0 ? EIO : errno; }

int32_t Result(int rc) { return rc == 0 ? 0 : SysError(); }

#ifdef AMBREL_HAVE_MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SIGPIPE is ignored (Startup), or SO_NOSIGPIPE is set
#endif

#ifdef AMBREL_HAVE_POLLRDHUP
constexpr short kPollEnded = POLLRDHUP;
#else
constexpr short kPollEnded = 0;  // a peer's end is then never told apart
#endif

#if !defined(AMBREL_HAVE_SOCK_CLOEXEC) || !defined(AMBREL_HAVE_ACCEPT4)
// What the Linux flags give a new socket at once: not inherited by child
// processes; and no SIGPIPE where only a socket option turns it off. On
// failure the socket is closed.
int32_t Prepare(int fd) {
  int32_t code = Result(::fcntl(fd, F_SETFD, FD_CLOEXEC));  // NOLINT(cppcoreguidelines-pro-type-vararg)
#if !defined(AMBREL_HAVE_MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  if (code == 0) code = Result(::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
#endif
  if (code != 0) ::close(fd);
  return code;
}
#endif

#ifndef AMBREL_HAVE_RECVMMSG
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
#endif

sockaddr* Raw(sockaddr_storage& sa) { return reinterpret_cast<sockaddr*>(&sa); }
const sockaddr* Raw(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr*>(&sa);
}

// Resolver failures in Windows Sockets numbering, so that every platform
// shows the same texts.
int32_t ResolverCode(int rc) {
  switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return wsa::kHostNotFound;
    case EAI_AGAIN: return wsa::kTryAgain;
    case EAI_FAIL: return wsa::kNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return wsa::kNoData;  // NOLINT(bugprone-branch-clone): two codes, one row
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return wsa::kNoData;
#endif
    case EAI_FAMILY: return wsa::kAddressFamilyNotSupported;
    case EAI_SOCKTYPE: return wsa::kSocketTypeNotSupported;
    case EAI_SERVICE: return wsa::kTypeNotFound;
    case EAI_MEMORY: return wsa::kNoBufferSpace;
    case EAI_BADFLAGS: return wsa::kInvalidArgument;
    case EAI_SYSTEM: return SysError();
    default: return wsa::kNoRecovery;
  }
}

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
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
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
    if (wake >= 0) (void)!::write(wake, &one, sizeof(one));  // SignalWake's writev is not listed safe
  }
  errno = savedErrno;
}

// A descriptor of 0..2 left closed by the caller would go to the first
// pipe or socket made here, and output would land in it. The first ones
// the program makes (OpenWake or OpenSocket, before any other) tell, for
// no call of their own: a new descriptor takes the lowest free number, so
// above 2 all three are open. Else each new one is moved above them, and
// every missing one is held on /dev/null. fds[0..n) are those just made;
// 0, or the error that left them closed.
std::atomic<bool> standardKnownOpen{false};
// Which of them (bit fd) were found closed and are held on /dev/null.
std::atomic<unsigned> standardHeld{0};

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
        int held = ::open("/dev/null", O_RDWR);  // NOLINT(cppcoreguidelines-pro-type-vararg)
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

}  // namespace

void UseThreadStacks(TThreadStack* stacks, size_t count);

// ---- process and console ----------------------------------------------------

bool Startup(const TStartupTuning& tuning) {
  // One malloc arena for every thread: the service and writer threads
  // allocate little, and a second arena costs an address space reservation and
  // system calls on their first allocation.
#if defined(AMBREL_HAVE_MALLOPT) && defined(M_ARENA_MAX)  // glibc's
  (void)::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
#endif
  // Batches of answers (a 64 KiB datagram's report is 256 KiB of text) are
  // freed by the output writer as the next ones are made: they come from
  // the heap, below a mapping of their own, and the heap keeps what is freed
  // (up to twice the output that may wait) instead of giving it back. Else
  // a batch may fault its pages in afresh, and unmapping one flushes every
  // thread's TLB.
#if defined(AMBREL_HAVE_MALLOPT) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  (void)::mallopt(M_MMAP_THRESHOLD, tuning.HeapBlockBytes);  // NOLINT(concurrency-mt-unsafe)
  (void)::mallopt(M_TRIM_THRESHOLD, tuning.KeptFreedBytes);  // NOLINT(concurrency-mt-unsafe)
#endif
  UseThreadStacks(tuning.Stacks, tuning.StackCount);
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
    on.sa_handler = OnInterrupt;
    sigemptyset(&on.sa_mask);
    for (int s : kInterrupts) sigaddset(&on.sa_mask, s);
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

namespace {

// Worker threads hold interrupts back from their first step, so that an
// interrupt goes to the main thread, the one that waits for it (an
// emulator may not interrupt a thread blocked in a write to run a handler
// there).
void HoldInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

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

// ---- payload input -------------------------------------------------------------

int32_t OpenInput(const char* path, TInput& in) {
  in = TInput{};
  struct stat st {};
  if (path == nullptr) {
    in.Fd = STDIN_FILENO;
    // Closed at the start: held on /dev/null since, or still closed.
    if (standardKnownOpen.load(std::memory_order_relaxed)) {
      if ((standardHeld.load(std::memory_order_relaxed) & (1U << STDIN_FILENO)) != 0) {
        in.Pending = EBADF;
        return 0;
      }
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
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) return SysError();
  // Never in the place of a closed standard descriptor.
  if (int32_t code = SettleStandard(&fd, 1); code != 0) return code;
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

bool StdoutIsFile() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutablePath() {
#ifdef AMBREL_HAVE_PROC_SELF_EXE
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
#else
  return {};  // no portable way to tell: the caller takes argv[0]
#endif
}

// ---- threads ------------------------------------------------------------------

namespace {

// The stacks Startup was given; set before the first thread starts.
TThreadStack* ownStacks = nullptr;
size_t ownStackCount = 0;

// A free own stack, taken, with its attributes; nullptr when none is left.
pthread_attr_t* TakeOwnStack(int& slot) {
  for (size_t i = 0; i < ownStackCount; ++i) {
    TThreadStack& own = ownStacks[i];
    bool expected = false;
    if (!own.Taken.compare_exchange_strong(expected, true)) continue;
    if (!own.AttrMade) {
      if (::pthread_attr_init(&own.Attr) != 0) {
        own.Taken.store(false);
        return nullptr;
      }
      if (::pthread_attr_setstack(&own.Attr, own.Bytes, own.Size) != 0) {
        (void)::pthread_attr_destroy(&own.Attr);
        own.Taken.store(false);
        return nullptr;
      }
      own.AttrMade = true;
    }
    slot = static_cast<int>(i);
    return &own.Attr;
  }
  return nullptr;
}

void* ThreadMain(void* handle) {
  const auto& thread = *static_cast<const TThreadHandle*>(handle);
  HoldInterrupts();
  thread.Entry(thread.Arg);
  return nullptr;
}

}  // namespace

void UseThreadStacks(TThreadStack* stacks, size_t count) {
  ownStacks = stacks;
  ownStackCount = stacks != nullptr ? count : 0;
}

int32_t StartThread(void (*entry)(void*), void* arg, TThreadHandle& thread) {
  int slot = -1;
  const pthread_attr_t* attr = TakeOwnStack(slot);
  thread.Entry = entry;
  thread.Arg = arg;
  const int rc = ::pthread_create(&thread.Id, attr, ThreadMain, &thread);
  if (rc != 0) {
    if (slot >= 0) ownStacks[slot].Taken.store(false);
    return rc;
  }
  thread.StackSlot = slot;
  thread.Running = true;
  return 0;
}

void JoinThread(TThreadHandle& thread) {
  if (!thread.Running) return;
  (void)::pthread_join(thread.Id, nullptr);
  // Joined: the thread has left its stack for good.
  if (thread.StackSlot >= 0) ownStacks[thread.StackSlot].Taken.store(false);
  thread.StackSlot = -1;
  thread.Running = false;
}

// ---- clock and locale ---------------------------------------------------------

TimeFormat ReadLocaleTimeFormat() {
  // A locale object of its own: the process locale stays untouched, so
  // this may run on any thread while others format text.
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) {
    return TimeFormatFromPattern("%H:%M:%S");  // the C locale's format
  }
  TimeFormat tf = TimeFormatFromPattern(::nl_langinfo_l(T_FMT, loc));
  ::freelocale(loc);
  return tf;
}

bool LocalTime(std::time_t t, LocalClock& out) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  out.Hour = tm.tm_hour;
  out.Minute = tm.tm_min;
  out.Second = tm.tm_sec;
  return true;
}

// ---- error numbers ----------------------------------------------------------------

const int32_t kErrInterrupted = EINTR;
const int32_t kErrWouldBlock = EWOULDBLOCK;
const int32_t kErrTimedOut = ETIMEDOUT;
const int32_t kErrInProgress = EINPROGRESS;
const int32_t kErrConnReset = ECONNRESET;
const int32_t kErrNotSupported = EOPNOTSUPP;

bool IsOutOfResources(int32_t code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

int32_t WinsockRow(int32_t code) {
  if (code >= 10000) return code;
  switch (code) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return code;
  }
}

// ---- resolver ---------------------------------------------------------------------

int32_t Resolve(const char* host, const char* port, int family, int socktype,
                int protocol, int flags, TResolved& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return ResolverCode(rc);
  if (res == nullptr) return wsa::kHostNotFound;
  std::memcpy(&out.Addr, res->ai_addr,
              std::min<size_t>(res->ai_addrlen, sizeof(out.Addr)));
  out.Len = static_cast<socklen_t>(res->ai_addrlen);
  out.Family = res->ai_family;
  ::freeaddrinfo(res);
  return 0;
}

namespace {

// inet_pton's IPv4 form, read here: four decimal parts of 0-255 without
// leading zeros, split by dots, nothing else. Every run reads its address,
// and this way it need not bind inet_pton to do so.
bool Ipv4Literal(const char* text, void* addr) {
  unsigned char parts[4] = {};
  int count = 0;
  bool digit = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (digit && parts[count - 1] == 0) return false;  // a leading zero
      const unsigned v = (digit ? parts[count - 1] * 10u : 0u) + static_cast<unsigned>(c - '0');
      if (v > 255) return false;
      if (!digit) {
        if (++count > 4) return false;
        digit = true;
      }
      parts[count - 1] = static_cast<unsigned char>(v);
    } else if (c == '.' && digit && count < 4) {
      digit = false;
    } else {
      return false;
    }
  }
  if (count < 4 || !digit) return false;
  if (addr != nullptr) std::memcpy(addr, parts, sizeof(parts));
  return true;
}

}  // namespace

bool IsAddressLiteral(int family, const char* text, void* addr) {
  if (family == AF_INET) return Ipv4Literal(text, addr);
  unsigned char probe[sizeof(in6_addr)];
  return ::inet_pton(family, text, addr != nullptr ? addr : probe) == 1;
}

bool NumericHost6(const sockaddr_storage& sa, std::string& out) {
  char host[NI_MAXHOST];
  if (::getnameinfo(Raw(sa), sizeof(sockaddr_in6), host, sizeof(host),
                    nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  out = host;
  return true;
}

// ---- sockets --------------------------------------------------------------------

int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out,
                   bool nonBlocking) {
#ifdef AMBREL_HAVE_SOCK_CLOEXEC
  TSocket s = ::socket(family, socktype | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (s == kInvalidSocket) return SysError();
  if (int32_t code = SettleStandard(&s, 1); code != 0) return code;
  out = s;
  return 0;
#else
  out = kInvalidSocket;
  TSocket s = ::socket(family, socktype, protocol);
  if (s == kInvalidSocket) return SysError();
  int32_t code = Prepare(s);
  if (code != 0) return code;
  if (code = SettleStandard(&s, 1); code != 0) return code;
  if (nonBlocking) {
    code = SetNonBlocking(s, true);
    if (code != 0) {
      ::close(s);
      return code;
    }
  }
  out = s;
  return 0;
#endif
}

void CloseSocket(TSocket s) {
  int saved = errno;
#ifndef AMBREL_HAVE_RECVMMSG
  (void)TakeHeldFailure(s);  // not for a later socket of the same number
#endif
  ::close(s);
  errno = saved;
}

int32_t Bind(TSocket s, const sockaddr_storage& addr, socklen_t len) {
  return Result(::bind(s, Raw(addr), len));
}

int32_t Connect(TSocket s, const sockaddr_storage& addr, socklen_t len) {
  int rc;
  do {
    rc = ::connect(s, Raw(addr), len);
  } while (rc != 0 && errno == EINTR);
  return Result(rc);
}

int32_t ConnectKeepingQueued(TSocket s, const sockaddr_storage& addr, socklen_t len) {
  return Connect(s, addr, len);
}

int32_t Listen(TSocket s, int backlog) { return Result(::listen(s, backlog)); }

int32_t Accept(TSocket listener, TSocket& conn, sockaddr_storage& peer) {
  socklen_t len = sizeof(peer);
#ifdef AMBREL_HAVE_ACCEPT4
  conn = ::accept4(listener, Raw(peer), &len, SOCK_CLOEXEC);
  return conn == kInvalidSocket ? SysError() : 0;
#else
  conn = ::accept(listener, Raw(peer), &len);
  if (conn == kInvalidSocket) return SysError();
  int32_t code = Prepare(conn);
  if (code != 0) conn = kInvalidSocket;
  return code;
#endif
}

int32_t Send(TSocket s, const char* data, size_t len, bool now, size_t& sent) {
  sent = 0;
  ssize_t n;
  do {
    n = ::send(s, data, len, kNoSignal | (now ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError();
  sent = static_cast<size_t>(n);
  return 0;
}

int32_t SendTo(TSocket s, const char* data, size_t len,
               const sockaddr_storage& to, socklen_t toLen) {
  ssize_t n;
  do {
    n = ::sendto(s, data, len, kNoSignal, Raw(to), toLen);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? SysError() : 0;
}

int32_t Recv(TSocket s, char* buf, size_t len, bool now, size_t& got) {
  got = 0;
  ssize_t n;
  do {
    n = ::recv(s, buf, len, now ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError();
  got = static_cast<size_t>(n);
  return 0;
}

namespace {

// The failure of a datagram receive. With IP_RECVERR, an ICMP error also
// waits in the socket's error queue, which keeps the socket ready until it
// is read: it is read here, so that the error is seen once.
int32_t ReceiveFailure(TSocket s) {
  const int32_t code = SysError();
#ifdef MSG_ERRQUEUE
  if (code != EWOULDBLOCK && code != EAGAIN) {
    constexpr int kMostQueued = 16;
    for (int i = 0; i < kMostQueued; ++i) {
      char byte = 0;
      iovec v{&byte, 1};
      char control[256];
      msghdr h{};
      h.msg_iov = &v;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof(control);
      if (::recvmsg(s, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
  }
#else
  (void)s;
#endif
  return code;
}

}  // namespace

int32_t ReportIcmpErrors(TSocket s, int family) {
#if defined(IP_RECVERR) && defined(IPV6_RECVERR)
  int on = 1;
  if (family == AF_INET6)
    return Result(::setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on)));
  return Result(::setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
#else
  (void)s;
  (void)family;
  return 0;
#endif
}

#ifdef AMBREL_HAVE_RECVMMSG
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
  if (n < 0) return ReceiveFailure(s);
  got = static_cast<size_t>(n);
  for (size_t i = 0; i < got; ++i) slots[i].Len = msgs[i].msg_len;
  return 0;
}
#else
int32_t RecvFromMany(TSocket s, TRecvSlot* slots, size_t count, size_t& got) {
  got = 0;
  if (int32_t held = TakeHeldFailure(s); held != 0) return held;
  for (; got < count; ++got) {
    TRecvSlot& slot = slots[got];
    socklen_t fromLen = sizeof(slot.From);
    ssize_t n;
    do {
      n = ::recvfrom(s, slot.Buf, slot.Cap, MSG_DONTWAIT, Raw(slot.From), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (got == 0) return ReceiveFailure(s);
      // The datagrams taken go first; the failure waits for the next call.
      if (errno != EWOULDBLOCK && errno != EAGAIN) HoldFailure(s, ReceiveFailure(s));
      return 0;
    }
    slot.Len = static_cast<size_t>(n);
  }
  return 0;
}
#endif

bool QueuedConnections(TSocket listener, int& n) {
  n = 0;
#ifdef AMBREL_HAVE_TCP_INFO
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  n = static_cast<int>(info.tcpi_unacked);  // of a listener: its accept queue
  return true;
#else
  (void)listener;
  return false;
#endif
}

int32_t ShutdownSend(TSocket s) { return Result(::shutdown(s, SHUT_WR)); }

int32_t ReadableBytes(TSocket s, int& n) {
  n = 0;
  return Result(::ioctl(s, FIONREAD, &n));
}

int32_t SetLinger(TSocket s, bool on, int seconds) {
  linger li{};
  li.l_onoff = on ? 1 : 0;
  li.l_linger = seconds;
  return Result(::setsockopt(s, SOL_SOCKET, SO_LINGER, &li, sizeof(li)));
}

int32_t SetNonBlocking(TSocket s, bool on) {
  int mode = on ? 1 : 0;  // one call, where F_GETFL and F_SETFL take two
  return Result(::ioctl(s, FIONBIO, &mode));  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

int32_t AllowBindOverTimeWait(TSocket s) {
  int on = 1;
  return Result(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
}

int32_t SetReceiveBuffer(TSocket s, int bytes) {
  return Result(::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)));
}

int32_t ReceiveDrops(TSocket s, uint32_t& drops) {
  drops = 0;
#ifdef AMBREL_HAVE_SO_MEMINFO
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(s, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) return SysError();
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return kErrNotSupported;
  drops = info[SK_MEMINFO_DROPS];
  return 0;
#else
  (void)s;
  return kErrNotSupported;
#endif
}

int32_t PendingError(TSocket s, int32_t& code) {
  int err = 0;
  socklen_t len = sizeof(err);
  code = 0;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return SysError();
  code = err;
  return 0;
}

int32_t LocalAddress(TSocket s, sockaddr_storage& out) {
  socklen_t len = sizeof(out);
  return Result(::getsockname(s, Raw(out), &len));
}

int32_t WaitReadable(TSocket a, TSocket b, int timeoutMs, bool& aReady,
                     bool& bReady) {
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

int32_t WaitWritable(TSocket s, TSocket stop, int timeoutMs, bool& ready, bool& stopped) {
  ready = stopped = false;
  std::array<pollfd, 2> p = {pollfd{s, POLLOUT, 0}, pollfd{stop, POLLIN, 0}};
  const nfds_t count = stop == kInvalidSocket ? 1 : 2;
  int rc;
  do {
    rc = ::poll(p.data(), count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return SysError();
  ready = (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
  stopped = count == 2 && p[1].revents != 0;
  return 0;
}

int32_t OpenWake(TSocket& readEnd, TSocket& writeEnd) {
#ifdef AMBREL_HAVE_EVENTFD
  // One descriptor: never read, so it stays readable once signalled.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return SysError();
  if (int32_t code = SettleStandard(&fd, 1); code != 0) return code;
  readEnd = fd;
  writeEnd = fd;
  return 0;
#else
  // A pipe whose read end is never read: readable once signalled. The
  // write end never makes the signalling thread wait.
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return SysError();
  int32_t code = 0;
  for (int fd : fds) {
    if (code == 0) code = Result(::fcntl(fd, F_SETFD, FD_CLOEXEC));  // NOLINT(cppcoreguidelines-pro-type-vararg)
  }
  if (code == 0) code = SetNonBlocking(fds[1], true);
  if (code != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return code;
  }
  if (code = SettleStandard(fds.data(), fds.size()); code != 0) return code;
  readEnd = fds[0];
  writeEnd = fds[1];
  return 0;
#endif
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
