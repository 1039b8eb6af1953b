// POSIX implementation of the platform layer.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr int kMaxChunk = 65536;

// Every syscall failure becomes a last-error code here.
int32_t LastSysError() { return errno == 0 ? EIO : errno; }

// Resolver failures in Windows Sockets numbering, so that every platform
// shows the same texts.
int32_t ResolverCode(int rc) {
  switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;  // NOLINT(bugprone-branch-clone): two codes, one row
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    case EAI_MEMORY: return 10055;
    case EAI_BADFLAGS: return 10022;
    case EAI_SYSTEM: return LastSysError();
    default: return 11003;
  }
}

std::recursive_mutex& OutputLock() {
  // Never destroyed: detached workers may still print while the process exits.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

TimeFormat g_timeFormat;

}  // namespace

// ---- start-up ------------------------------------------------------------

bool Startup() {
  // A peer that resets, or a closed stdout, must give an error, not a signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // NOLINTBEGIN(concurrency-mt-unsafe): start-up, before any other thread
  if (std::setlocale(LC_TIME, "") == nullptr) (void)std::setlocale(LC_TIME, "C");
  g_timeFormat = TimeFormatFromPattern(nl_langinfo(T_FMT));
  // NOLINTEND(concurrency-mt-unsafe)
  return true;
}

// ---- console -------------------------------------------------------------

const std::string_view kLineEnd = "\n";

namespace {

// The open batch of this thread, if any.
thread_local std::string* t_batch = nullptr;

// One write of text, whole, under the output lock.
void WriteLocked(std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(OutputLock());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed or broken stdout: nothing more can be shown
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

TOutputBatch::TOutputBatch() {
  if (t_batch != nullptr) return;
  t_batch = new std::string;
  owner_ = true;
}

TOutputBatch::~TOutputBatch() {
  if (!owner_) return;
  Flush();
  delete t_batch;
  t_batch = nullptr;
}

void TOutputBatch::Flush() {
  if (t_batch == nullptr || t_batch->empty()) return;
  WriteLocked(*t_batch);
  t_batch->clear();  // keeps the capacity for the next batch
}

size_t TOutputBatch::Pending() const {
  return t_batch == nullptr ? 0 : t_batch->size();
}

void WriteOut(std::string_view text) {
  if (t_batch != nullptr) {
    t_batch->append(text);
    return;
  }
  WriteLocked(text);
}

void WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kLineEnd.size());
  line.append(text);
  line.append(kLineEnd);
  WriteOut(line);
}

TOutputHold::TOutputHold() { OutputLock().lock(); }
TOutputHold::~TOutputHold() { OutputLock().unlock(); }

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// ---- clock -----------------------------------------------------------------

TimeFormat TimeFormatFromPattern(std::string_view pattern) {
  TimeFormat tf;  // fallbacks: no leading zero, ':'
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    size_t j = i + 1;
    bool padOff = false;
    // glibc flags: '-' suppresses padding, '_' pads with spaces, '0' zeros.
    while (j < pattern.size() && (pattern[j] == '-' || pattern[j] == '_' ||
                                  pattern[j] == '0' || pattern[j] == 'E' ||
                                  pattern[j] == 'O')) {
      if (pattern[j] == '-' || pattern[j] == '_') padOff = true;
      ++j;
    }
    if (j >= pattern.size()) break;
    char c = pattern[j];
    if (c == 'T' || c == 'R' || c == 'r') {
      tf.LeadingZeroHour = !padOff;
      tf.Separator = ':';
      return tf;
    }
    if (c == 'H' || c == 'I' || c == 'k' || c == 'l') {
      tf.LeadingZeroHour = !padOff && (c == 'H' || c == 'I');
      if (j + 1 < pattern.size() && pattern[j + 1] != '%')
        tf.Separator = pattern[j + 1];
      return tf;
    }
    i = j;
  }
  return tf;
}

const TimeFormat& LocaleTimeFormat() { return g_timeFormat; }

LocalClock LocalTimeNow() {
  // Converted once per second and thread: a burst stamps many arrivals.
  thread_local std::time_t lastSecond = -1;
  thread_local LocalClock last;
  std::time_t now = std::time(nullptr);
  if (now == lastSecond) return last;
  std::tm tm{};
  LocalClock c;
  if (::localtime_r(&now, &tm) != nullptr) {
    c.Hour = tm.tm_hour;
    c.Minute = tm.tm_min;
    c.Second = tm.tm_sec;
  }
  lastSecond = now;
  last = c;
  return c;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- socket errors -----------------------------------------------------------

int32_t TimedOutCode() { return ETIMEDOUT; }

bool IsOutOfResources(int32_t code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}
int32_t ConnResetCode() { return ECONNRESET; }

namespace {

// errno values mapped to the row of their same-named Windows Sockets error.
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

}  // namespace

std::string SocketErrorText(int32_t code) {
  if (code == 0) return {};
  switch (WinsockRow(code)) {
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on nonsocket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for Socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket not supported";
    case 10045: return "Operation not supported on Socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported";
    case 10048: return "Address already in use";
    case 10049: return "Can't assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No Buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after Socket shutdown";
    case 10059: return "Too many references:can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name is too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory is not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disk quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network subsystem is unusable";
    case 10092: return "Winsock DLL cannot support this application";
    case 10093: return "Winsock not initialized";
    case 10101: return "Disconnect";
    case 11001: return "Host not found";
    case 11002: return "Non authoritative - host not found";
    case 11003: return "Non recoverable error";
    case 11004: return "Valid name, no data record of requested type";
    default: return "Other Winsock error (" + std::to_string(code) + ")";
  }
}

// ---- addresses -------------------------------------------------------------

std::string AddressText(const sockaddr_storage& sa) {
  socklen_t len = 0;
  if (sa.ss_family == AF_INET) len = sizeof(sockaddr_in);
  else if (sa.ss_family == AF_INET6) len = sizeof(sockaddr_in6);
  else return {};  // never recorded
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host,
                    sizeof(host), nullptr, 0,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return host;
}

int AddressPort(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return 0;
}

namespace {

// One getaddrinfo() call; the first result goes to out.
int32_t Lookup(const char* host, const std::string& port, int family,
               int socktype, int protocol, int flags, TResolved& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) return ResolverCode(rc);
  if (res == nullptr) return 11001;
  std::memcpy(&out.Addr, res->ai_addr,
              std::min<size_t>(res->ai_addrlen, sizeof(out.Addr)));
  out.Len = static_cast<socklen_t>(res->ai_addrlen);
  out.Family = res->ai_family;
  ::freeaddrinfo(res);
  return 0;
}

}  // namespace

int32_t ResolveClient(const std::string& host, const std::string& port,
                      int socktype, int protocol, TResolved& out) {
  // Port texts and host names are C strings to the resolver: an embedded
  // NUL would silently cut them, so such a name cannot be found.
  if (host.find('\0') != std::string::npos) return 11001;
  if (port.find('\0') != std::string::npos) return 10109;
  if (host == "0.0.0.0")
    return Lookup(nullptr, port, AF_INET, socktype, protocol, AI_PASSIVE, out);
  if (host == "::0")
    return Lookup(nullptr, port, AF_INET6, socktype, protocol, AI_PASSIVE, out);
  unsigned char probe[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), probe) == 1)
    return Lookup(host.c_str(), port, AF_INET, socktype, protocol,
                  AI_NUMERICHOST, out);
  if (::inet_pton(AF_INET6, host.c_str(), probe) == 1)
    return Lookup(host.c_str(), port, AF_INET6, socktype, protocol,
                  AI_NUMERICHOST, out);
  int32_t rc = Lookup(host.c_str(), port, AF_INET, socktype, protocol, 0, out);
  if (rc == 0) return 0;
  return Lookup(host.c_str(), port, AF_INET6, socktype, protocol, 0, out);
}

int32_t ResolvePassive4(const std::string& port, int socktype, int protocol,
                        TResolved& out) {
  if (port.find('\0') != std::string::npos) return 10109;
  return Lookup(nullptr, port, AF_INET, socktype, protocol, AI_PASSIVE, out);
}

// ---- block sockets -----------------------------------------------------------

TBlockSocket::~TBlockSocket() { CloseSocket(); }

bool TBlockSocket::CreateSocket(int family, int socktype, int protocol) {
  CloseSocket();
  Handle = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  LastError = Handle == kInvalidSocket ? LastSysError() : 0;
  return LastError == 0;
}

void TBlockSocket::RefreshLocal() {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(Handle, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    LocalSin = sa;
}

void TBlockSocket::RefreshRemote() {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(Handle, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    RemoteSin = sa;
}

void TBlockSocket::BindWildcard4(const std::string& port, int socktype,
                                 int protocol) {
  LastError = 0;
  if (port == "0") return;  // "0" binds nothing at all
  TResolved where;
  LastError = ResolvePassive4(port, socktype, protocol, where);
  if (LastError != 0) return;
  if (!CreateSocket(AF_INET, socktype, protocol)) return;
  if (::bind(Handle, reinterpret_cast<const sockaddr*>(&where.Addr),
             where.Len) != 0) {
    LastError = LastSysError();
    return;
  }
  RefreshLocal();
}

int TBlockSocket::ReadableBytes() const {
  int n = 0;
  if (Handle == kInvalidSocket || ::ioctl(Handle, FIONREAD, &n) != 0 || n < 0)
    return 0;
  return std::min(n, kMaxChunk);
}

void TBlockSocket::CloseSocket() {
  if (Handle == kInvalidSocket) return;
  int saved = errno;  // close must not disturb the caller's error
  ::close(Handle);
  errno = saved;
  Handle = kInvalidSocket;
}

void CloseHandle(TSocket handle) {
  if (handle != kInvalidSocket) ::close(handle);
}

// ---- TCP -------------------------------------------------------------------

TTCPBlockSocket::~TTCPBlockSocket() { CloseSequence(); }

void TTCPBlockSocket::Connect(const std::string& host, const std::string& port) {
  TResolved where;
  LastError = ResolveClient(host, port, SOCK_STREAM, IPPROTO_TCP, where);
  if (LastError != 0) return;
  if (!CreateSocket(where.Family, SOCK_STREAM, IPPROTO_TCP)) return;
  int rc;
  do {
    rc = ::connect(Handle, reinterpret_cast<const sockaddr*>(&where.Addr),
                   where.Len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    LastError = LastSysError();
    return;
  }
  RefreshLocal();
}

void TTCPBlockSocket::SendAll(std::string_view data) {
  LastError = 0;
  size_t sent = 0;
  while (sent < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - sent, kMaxChunk);
    ssize_t n = ::send(Handle, data.data() + sent, chunk, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      LastError = LastSysError();
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void TTCPBlockSocket::Adopt(TSocket handle) {
  CloseSocket();
  Handle = handle;
  LastError = 0;
  RefreshLocal();
  RefreshRemote();
}

void TTCPBlockSocket::SetLinger(bool on, int ms) {
  linger li{};
  li.l_onoff = on ? 1 : 0;
  li.l_linger = ms / 1000;
  (void)::setsockopt(Handle, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
}

void TTCPBlockSocket::Listen() {
  (void)::listen(Handle, SOMAXCONN);
  RefreshLocal();
  RefreshRemote();
}

TSocket TTCPBlockSocket::Accept() {
  TSocket fd = ::accept4(Handle, nullptr, nullptr, SOCK_CLOEXEC);
  LastError = fd == kInvalidSocket ? LastSysError() : 0;
  return fd;
}

std::string TTCPBlockSocket::RecvPacket(int timeoutMs) {
  LastError = 0;
  int n = ReadableBytes();
  if (n == 0) {
    if (WaitReadable(Handle, kInvalidSocket, timeoutMs) != 1) {
      LastError = ETIMEDOUT;
      return {};
    }
    n = ReadableBytes();
    if (n == 0) {
      LastError = ECONNRESET;  // readable with nothing to read: peer closed
      return {};
    }
  }
  std::string data(static_cast<size_t>(n), '\0');
  ssize_t k;
  do {
    k = ::recv(Handle, data.data(), data.size(), 0);
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    LastError = LastSysError();
    return {};
  }
  if (k == 0) {
    LastError = ECONNRESET;
    return {};
  }
  data.resize(static_cast<size_t>(k));
  return data;
}

void TTCPBlockSocket::CloseSequence() {
  if (Handle == kInvalidSocket) return;
  if (LastError == 0) {
    (void)::shutdown(Handle, SHUT_WR);
    // Give the peer up to 1 ms to answer or close; a peer that already did
    // ends the pause at once.
    (void)WaitReadable(Handle, kInvalidSocket, 1);
    // Discard what the peer sent; bounded so a flooding peer cannot hold us.
    char sink[4096];
    for (int i = 0; i < 256 && ReadableBytes() > 0; ++i) {
      if (::recv(Handle, sink, sizeof(sink), MSG_DONTWAIT) <= 0) break;
    }
  }
  CloseSocket();
}

// ---- UDP -------------------------------------------------------------------

TUDPBlockSocket::~TUDPBlockSocket() { CloseSocket(); }

void TUDPBlockSocket::Connect(const std::string& host, const std::string& port) {
  Destination = TResolved{};
  LastError = ResolveClient(host, port, SOCK_DGRAM, IPPROTO_UDP, Destination);
  if (LastError != 0) return;
  CreateSocket(Destination.Family, SOCK_DGRAM, IPPROTO_UDP);
}

void TUDPBlockSocket::SetReceiveBuffer(int bytes) {
  if (Handle != kInvalidSocket)
    (void)::setsockopt(Handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

void TUDPBlockSocket::SendDatagram(std::string_view data) {
  ssize_t n;
  do {
    n = ::sendto(Handle, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&Destination.Addr),
                 Destination.Len);
  } while (n < 0 && errno == EINTR);
  LastError = n < 0 ? LastSysError() : 0;
}

std::string TUDPBlockSocket::RecvDatagram(int timeoutMs, TSocket wakeFd) {
  LastError = 0;
  if (Handle == kInvalidSocket) {
    (void)WaitReadable(kInvalidSocket, wakeFd, timeoutMs);
    LastError = ETIMEDOUT;
    return {};
  }
  // One buffer for the socket's life: a datagram never exceeds 65536 bytes.
  if (!rxBuffer_) rxBuffer_.reset(new char[kMaxChunk]);
  char* buf = rxBuffer_.get();
  for (int attempt = 0; attempt < 2; ++attempt) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t k = ::recvfrom(Handle, buf, kMaxChunk, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (k >= 0) {
      RemoteSin = from;  // an empty datagram is data too
      return std::string(buf, static_cast<size_t>(k));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      LastError = LastSysError();
      return {};
    }
    if (attempt == 0 &&
        (timeoutMs <= 0 || WaitReadable(Handle, wakeFd, timeoutMs) != 1))
      break;
  }
  LastError = ETIMEDOUT;
  return {};
}

// ---- waiting -------------------------------------------------------------------

int WaitReadable(TSocket sock, TSocket wakeFd, int timeoutMs) {
  pollfd fds[2];
  nfds_t count = 0;
  int sockIndex = -1;
  if (sock != kInvalidSocket) {
    fds[count] = pollfd{sock, POLLIN, 0};
    sockIndex = static_cast<int>(count++);
  }
  if (wakeFd != kInvalidSocket) fds[count++] = pollfd{wakeFd, POLLIN, 0};
  if (count == 0) {
    SleepMs(timeoutMs);
    return 0;
  }
  int rc = ::poll(fds, count, timeoutMs);
  if (rc <= 0) return 0;
  // On a wake-up only an arrival already pending is still taken.
  if (wakeFd != kInvalidSocket && (fds[count - 1].revents != 0)) {
    if (sockIndex >= 0 && fds[sockIndex].revents != 0) return 1;
    return 0;
  }
  if (sockIndex >= 0 && (fds[sockIndex].revents & (POLLIN | POLLERR | POLLHUP)))
    return 1;
  return 0;
}

TWakeEvent::TWakeEvent() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

TWakeEvent::~TWakeEvent() {
  CloseHandle(readFd_);
  CloseHandle(writeFd_);
}

void TWakeEvent::Signal() {
  if (writeFd_ == kInvalidSocket) return;
  char one = 1;
  (void)!::write(writeFd_, &one, 1);
}

}  // namespace platform
