// The OS primitives on Windows: Winsock 2.2, loaded at run time, and the
// console and locale calls of the Windows API.
//
// ws2_32.dll is never imported statically: every socket call goes through
// the table that Api() fills once from LoadLibraryA/GetProcAddress, so that
// a system without the socket library still starts and can say so. Code
// that never ran Startup() (the unit tests) loads the table on first use;
// if it cannot be loaded, every call fails with WSANOTINITIALISED.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "os.h"

namespace platform::os {

namespace {

// The socket library's entry points, filled by Load().
struct Winsock {
  decltype(&::WSAStartup) WSAStartup = nullptr;
  decltype(&::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&::WSASetLastError) WSASetLastError = nullptr;
  decltype(&::WSASocketW) WSASocketW = nullptr;
  decltype(&::closesocket) closesocket = nullptr;
  decltype(&::bind) bind = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::listen) listen = nullptr;
  decltype(&::accept) accept = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::sendto) sendto = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::recvfrom) recvfrom = nullptr;
  decltype(&::shutdown) shutdown = nullptr;
  decltype(&::ioctlsocket) ioctlsocket = nullptr;
  decltype(&::setsockopt) setsockopt = nullptr;
  decltype(&::getsockopt) getsockopt = nullptr;
  decltype(&::getsockname) getsockname = nullptr;
  decltype(&::getpeername) getpeername = nullptr;
  decltype(&::select) select = nullptr;
  decltype(&::WSAPoll) WSAPoll = nullptr;
  decltype(&::WSAIoctl) WSAIoctl = nullptr;
  decltype(&::getaddrinfo) getaddrinfo = nullptr;
  decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
  decltype(&::getnameinfo) getnameinfo = nullptr;
  decltype(&::inet_pton) inet_pton = nullptr;
};

template <class Fn>
bool Entry(HMODULE lib, const char* name, Fn& out) {
  FARPROC p = ::GetProcAddress(lib, name);
  // Through void(*)(): the one function pointer type GCC lets any other
  // be cast from and to without a warning.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
  return p != nullptr;
}

// Loads ws2_32.dll, looks up every entry point and starts Winsock 2.2;
// nullptr if any step fails. The library stays loaded for the process.
const Winsock* Load() {
  HMODULE lib = ::LoadLibraryA("ws2_32.dll");
  if (lib == nullptr) return nullptr;
  static Winsock ws;
  bool ok = Entry(lib, "WSAStartup", ws.WSAStartup) &&
            Entry(lib, "WSAGetLastError", ws.WSAGetLastError) &&
            Entry(lib, "WSASetLastError", ws.WSASetLastError) &&
            Entry(lib, "WSASocketW", ws.WSASocketW) &&
            Entry(lib, "closesocket", ws.closesocket) &&
            Entry(lib, "bind", ws.bind) && Entry(lib, "connect", ws.connect) &&
            Entry(lib, "listen", ws.listen) && Entry(lib, "accept", ws.accept) &&
            Entry(lib, "send", ws.send) && Entry(lib, "sendto", ws.sendto) &&
            Entry(lib, "recv", ws.recv) && Entry(lib, "recvfrom", ws.recvfrom) &&
            Entry(lib, "shutdown", ws.shutdown) &&
            Entry(lib, "ioctlsocket", ws.ioctlsocket) &&
            Entry(lib, "setsockopt", ws.setsockopt) &&
            Entry(lib, "getsockopt", ws.getsockopt) &&
            Entry(lib, "getsockname", ws.getsockname) &&
            Entry(lib, "getpeername", ws.getpeername) &&
            Entry(lib, "select", ws.select) && Entry(lib, "WSAPoll", ws.WSAPoll) &&
            Entry(lib, "WSAIoctl", ws.WSAIoctl) &&
            Entry(lib, "getaddrinfo", ws.getaddrinfo) &&
            Entry(lib, "freeaddrinfo", ws.freeaddrinfo) &&
            Entry(lib, "getnameinfo", ws.getnameinfo) &&
            Entry(lib, "inet_pton", ws.inet_pton);
  WSADATA data{};
  if (!ok || ws.WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    ::FreeLibrary(lib);
    return nullptr;
  }
  return &ws;
}

// The table, loaded on the first call from whichever thread comes first.
const Winsock* Api() {
  static const Winsock* const ws = Load();
  return ws;
}

// The error of the last failed socket call of this thread.
int32_t LastError(const Winsock& ws) {
  int code = ws.WSAGetLastError();
  return code == 0 ? WSAEINVAL : code;
}

int32_t Result(const Winsock& ws, int rc) {
  return rc == SOCKET_ERROR ? LastError(ws) : 0;
}

sockaddr* Raw(sockaddr_storage& sa) { return reinterpret_cast<sockaddr*>(&sa); }
const sockaddr* Raw(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr*>(&sa);
}

// Buffer lengths for calls that take an int; a larger piece goes in parts
// (send) or is too long for one datagram anyway.
int ClampLength(size_t len) {
  return static_cast<int>(std::min<size_t>(len, INT_MAX));
}

// Keeps child processes from inheriting the socket.
void NoInherit(SOCKET s) {
  // A SOCKET is a kernel handle under another type.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// A set of up to two sockets, filled without FD_SET: the macros call
// __WSAFDIsSet, an import from ws2_32.dll.
//
// No socket is ever put in two sets of one select() call: Wine 8's server
// then fails an assertion in its poll code (complete_async_poll) and ends,
// and with it every Windows program of the session. The read set alone
// shows a pending connection, data, the peer's close and a reset.
struct SocketSet {
  fd_set Set{};
  void Add(SOCKET s) {
    if (s != INVALID_SOCKET) Set.fd_array[Set.fd_count++] = s;
  }
  bool Has(SOCKET s) const {
    if (s == INVALID_SOCKET) return false;
    for (u_int i = 0; i < Set.fd_count; ++i)
      if (Set.fd_array[i] == s) return true;
    return false;
  }
};

// Whether s is readable right now (or has failed), without waiting.
bool ReadableNow(const Winsock& ws, SOCKET s) {
  SocketSet rd;
  rd.Add(s);
  timeval zero{0, 0};
  return ws.select(0, &rd.Set, nullptr, nullptr, &zero) > 0;
}

// The control event caught (plus one, so that 0 is none), and the wake-up it
// signals. The handler runs on a thread the system makes for it.
std::atomic<int> caughtEvent{0};
std::atomic<SOCKET> interruptWake{INVALID_SOCKET};
// What Windows ends a program with on Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013AU;

// The main thread, for the handler to cancel its read of a pipe, and
// whether it is in one.
std::atomic<HANDLE> mainThread{nullptr};
std::atomic<bool> inputReading{false};
constexpr int kCancelTries = 500;
constexpr DWORD kCancelPauseMs = 2;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  int none = 0;
  // A second one goes on to the default handler, which ends the process.
  if (!caughtEvent.compare_exchange_strong(none, static_cast<int>(event) + 1)) return FALSE;
  const SOCKET wake = interruptWake.load();
  if (wake != INVALID_SOCKET) SignalWake(wake);
  // A read of a pipe on the main thread has no wait to wake: it is
  // cancelled, again until it has ended (it may not have started yet).
  const HANDLE main = mainThread.load();
  for (int i = 0; main != nullptr && inputReading.load() && i < kCancelTries; ++i) {
    (void)::CancelSynchronousIo(main);
    ::Sleep(kCancelPauseMs);
  }
  return TRUE;
}

// Whether h is a pipe whose writes return at once, full or not.
bool NoWaitPipe(HANDLE h) {
  DWORD state = 0;
  return ::GetFileType(h) == FILE_TYPE_PIPE &&
         ::GetNamedPipeHandleState(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

}  // namespace

// ---- process and console ----------------------------------------------------

// Threads take the system's stacks; the C runtime keeps its heap.
bool Startup(const TStartupTuning& /*tuning*/) { return Api() != nullptr; }

const char* TargetName() { return "Win32"; }

bool CatchInterrupts(TSocket wake) {
  interruptWake.store(wake);
  HANDLE self = nullptr;
  if (mainThread.load() == nullptr &&
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        THREAD_TERMINATE, FALSE, 0))
    mainThread.store(self);  // kept for the process's life
  return ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

bool Interrupted() { return caughtEvent.load() != 0; }

void EndByInterrupt() {
  if (caughtEvent.load() != 0) ::ExitProcess(kControlCExit);
}

size_t WriteStdout(const char* p, size_t n) {
  // Straight to the handle: the C runtime's text mode would add a '\r'
  // before every '\n', and the lines already end in "\r\n". Looked up at
  // every write, so a redirection of the handle is followed. A process
  // without one writes nowhere, as POSIX writes to the null device in its
  // place (see Startup): that is no failure.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return n;
  size_t done = 0;
  while (done < n) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(out, p + done, piece, &written, nullptr))
      break;  // closed or broken stdout: nothing more can be shown
    if (written == 0) {
      // A pipe in PIPE_NOWAIT mode takes nothing while full: its reader may
      // only be slow. Pipes have no readiness wait; a broken one fails the
      // next WriteFile.
      if (!NoWaitPipe(out)) break;
      ::Sleep(1);
      continue;
    }
    done += written;
  }
  return done;
}

bool WriteStdoutParts(const std::string_view* parts, size_t count) {
  // A console or pipe write is one unit only as one WriteFile: the parts
  // are joined first.
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += parts[i].size();
  std::string joined;
  joined.reserve(size);
  for (size_t i = 0; i < count; ++i) joined.append(parts[i]);
  return WriteStdout(joined.data(), joined.size()) == joined.size();
}

std::string ExecutablePath() {
  std::string buf(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 4);  // cut short: try a larger buffer
  }
  return {};
}

// ---- payload input -------------------------------------------------------------

int32_t OpenInput(const char* path, TInput& in) {
  in = TInput{};
  int fd = -1;
  if (path == nullptr) {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    fd = ::_fileno(stdin);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || fd < 0) {
      in.Pending = EBADF;
      return 0;
    }
    (void)::_setmode(fd, _O_BINARY);  // line ends stay as they are
  } else {
    fd = ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno != 0 ? errno : ENOENT;
    in.Owned = true;
  }
  in.Fd = fd;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  in.MayStall = ::GetFileType(h) != FILE_TYPE_DISK;
  return 0;
}

int32_t ReadInput(TInput& in, char* buf, size_t n, TSocket stop, size_t& got) {
  got = 0;
  if (in.Pending != 0) return in.Pending;
  const bool cancellable = in.MayStall && stop != kInvalidSocket;
  // A pipe cannot be waited on with the stop: the interrupt's handler
  // cancels the read instead, for as long as it is under way.
  if (cancellable) {
    inputReading.store(true);
    if (Interrupted()) {
      inputReading.store(false);
      return EINTR;
    }
  }
  errno = 0;
  const int k = ::_read(in.Fd, buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
  const int32_t code = k < 0 ? (errno != 0 ? errno : EIO) : 0;
  if (cancellable) inputReading.store(false);
  if (cancellable && Interrupted()) return EINTR;
  if (k < 0) return code;
  got = static_cast<size_t>(k);
  return 0;
}

void CloseInput(TInput& in) {
  if (in.Owned && in.Fd >= 0) (void)::_close(in.Fd);
  in = TInput{};
}

bool StdoutIsFile() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE &&
         ::GetFileType(out) == FILE_TYPE_DISK;
}

// ---- threads ------------------------------------------------------------------

namespace {

unsigned __stdcall ThreadMain(void* handle) {
  const auto& thread = *static_cast<const TThreadHandle*>(handle);
  thread.Entry(thread.Arg);
  return 0;
}

}  // namespace

int32_t StartThread(void (*entry)(void*), void* arg, TThreadHandle& thread) {
  thread.Entry = entry;
  thread.Arg = arg;
  // _beginthreadex, not CreateThread: the thread uses the C runtime.
  const uintptr_t h = ::_beginthreadex(nullptr, 0, ThreadMain, &thread, 0, nullptr);
  if (h == 0) return errno == 0 ? EAGAIN : errno;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes as an integer
  thread.Handle = reinterpret_cast<HANDLE>(h);
  thread.Running = true;
  return 0;
}

void JoinThread(TThreadHandle& thread) {
  if (!thread.Running) return;
  (void)::WaitForSingleObject(thread.Handle, INFINITE);
  (void)::CloseHandle(thread.Handle);
  thread.Handle = nullptr;
  thread.Running = false;
}

// ---- clock and locale ---------------------------------------------------------

namespace {

// One locale value as text; empty if the locale has none.
std::string LocaleValue(LCTYPE what) {
  char buf[16] = {};
  int n = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, what, buf, sizeof(buf));
  return n > 1 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
}

}  // namespace

TimeFormat ReadLocaleTimeFormat() {
  TimeFormat tf;  // the fallbacks
  const std::string zero = LocaleValue(LOCALE_ITLZERO);
  if (zero == "1") tf.LeadingZeroHour = true;
  const std::string sep = LocaleValue(LOCALE_STIME);
  if (!sep.empty()) tf.Separator = sep[0];
  return tf;
}

bool LocalTime(std::time_t t, LocalClock& out) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) return false;
  out.Hour = tm.tm_hour;
  out.Minute = tm.tm_min;
  out.Second = tm.tm_sec;
  return true;
}

// ---- error numbers ----------------------------------------------------------------

const int32_t kErrInterrupted = WSAEINTR;
const int32_t kErrWouldBlock = WSAEWOULDBLOCK;
const int32_t kErrTimedOut = WSAETIMEDOUT;
const int32_t kErrInProgress = WSAEWOULDBLOCK;
const int32_t kErrConnReset = WSAECONNRESET;
const int32_t kErrNotSupported = WSAEOPNOTSUPP;

bool IsOutOfResources(int32_t code) {
  return code == WSAEMFILE || code == WSAENOBUFS || code == WSA_NOT_ENOUGH_MEMORY;
}

// The system's numbers are the Winsock numbers already.
int32_t WinsockRow(int32_t code) { return code; }

// ---- resolver ---------------------------------------------------------------------

int32_t Resolve(const char* host, const char* port, int family, int socktype,
                int protocol, int flags, TResolved& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  // getaddrinfo() gives its failures as Windows Sockets numbers already.
  int rc = ws->getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  if (res == nullptr) return WSAHOST_NOT_FOUND;
  std::memcpy(&out.Addr, res->ai_addr,
              std::min<size_t>(res->ai_addrlen, sizeof(out.Addr)));
  out.Len = static_cast<socklen_t>(res->ai_addrlen);
  out.Family = res->ai_family;
  ws->freeaddrinfo(res);
  return 0;
}

bool IsAddressLiteral(int family, const char* text, void* addr) {
  const Winsock* ws = Api();
  if (ws == nullptr) return false;
  unsigned char probe[sizeof(in6_addr)];
  return ws->inet_pton(family, text, addr != nullptr ? addr : probe) == 1;
}

bool NumericHost6(const sockaddr_storage& sa, std::string& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return false;
  char host[NI_MAXHOST];
  if (ws->getnameinfo(Raw(sa), sizeof(sockaddr_in6), host, sizeof(host),
                      nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  out = host;
  return true;
}

// ---- sockets --------------------------------------------------------------------

int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out,
                   bool nonBlocking) {
  out = kInvalidSocket;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // WSA_FLAG_OVERLAPPED as socket() sets it; no inheritance where the
  // system knows the flag, else by the handle's flag right after.
  out = ws->WSASocketW(family, socktype, protocol, nullptr, 0,
                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (out == INVALID_SOCKET && ws->WSAGetLastError() == WSAEINVAL) {
    out = ws->WSASocketW(family, socktype, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (out != INVALID_SOCKET) NoInherit(out);
  }
  if (out == INVALID_SOCKET) return LastError(*ws);
  if (nonBlocking) (void)SetNonBlocking(out, true);
  return 0;
}

void CloseSocket(TSocket s) {
  const Winsock* ws = Api();
  if (ws == nullptr) return;
  int saved = ws->WSAGetLastError();
  ws->closesocket(s);
  ws->WSASetLastError(saved);
}

int32_t Bind(TSocket s, const sockaddr_storage& addr, socklen_t len) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->bind(s, Raw(addr), len));
}

int32_t Connect(TSocket s, const sockaddr_storage& addr, socklen_t len) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->connect(s, Raw(addr), len));
}

int32_t ConnectKeepingQueued(TSocket, const sockaddr_storage&, socklen_t) {
  return kErrNotSupported;  // Winsock leaves open what becomes of the queue
}

int32_t Listen(TSocket s, int backlog) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->listen(s, backlog));
}

int32_t Accept(TSocket listener, TSocket& conn, sockaddr_storage& peer) {
  conn = kInvalidSocket;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // The address is read apart: Wine's accept() drops a connection whose
  // peer has already reset it when asked for the address (WSAENOTCONN),
  // where without it the connection is handed over, as POSIX systems do.
  conn = ws->accept(listener, nullptr, nullptr);
  if (conn == INVALID_SOCKET) return LastError(*ws);
  NoInherit(conn);
  int len = sizeof(peer);
  (void)ws->getpeername(conn, Raw(peer), &len);
  return 0;
}

int32_t Send(TSocket s, const char* data, size_t len, bool now, size_t& sent) {
  sent = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // No MSG_DONTWAIT here: a send that must not wait runs in non-blocking
  // mode, which takes what fits or says WSAEWOULDBLOCK.
  if (now) {
    u_long on = 1;
    int32_t rc = Result(*ws, ws->ioctlsocket(s, static_cast<long>(FIONBIO), &on));
    if (rc != 0) return rc;
  }
  int n;
  do {
    n = ws->send(s, data, ClampLength(len), 0);
  } while (n == SOCKET_ERROR && ws->WSAGetLastError() == WSAEINTR);
  int32_t rc = n == SOCKET_ERROR ? LastError(*ws) : 0;
  if (now) {
    u_long off = 0;
    (void)ws->ioctlsocket(s, static_cast<long>(FIONBIO), &off);
  }
  if (rc == 0) sent = static_cast<size_t>(n);
  return rc;
}

int32_t SendTo(TSocket s, const char* data, size_t len,
               const sockaddr_storage& to, socklen_t toLen) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  if (len > INT_MAX) return WSAEMSGSIZE;
  int n;
  do {
    n = ws->sendto(s, data, static_cast<int>(len), 0, Raw(to), toLen);
  } while (n == SOCKET_ERROR && ws->WSAGetLastError() == WSAEINTR);
  return n == SOCKET_ERROR ? LastError(*ws) : 0;
}

int32_t Recv(TSocket s, char* buf, size_t len, bool now, size_t& got) {
  got = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // No MSG_DONTWAIT here: ask first whether a receive would block.
  if (now && !ReadableNow(*ws, s)) return WSAEWOULDBLOCK;
  int n;
  do {
    n = ws->recv(s, buf, ClampLength(len), 0);
  } while (n == SOCKET_ERROR && ws->WSAGetLastError() == WSAEINTR);
  if (n == SOCKET_ERROR) return LastError(*ws);
  got = static_cast<size_t>(n);
  return 0;
}

namespace {

// One recvfrom(), as Recv; an empty datagram is got = 0 with result 0.
int32_t RecvFrom(TSocket s, char* buf, size_t len, bool now, size_t& got,
                 sockaddr_storage& from) {
  got = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  if (now && !ReadableNow(*ws, s)) return WSAEWOULDBLOCK;
  int n;
  do {
    int fromLen = sizeof(from);
    n = ws->recvfrom(s, buf, ClampLength(len), 0, Raw(from), &fromLen);
  } while (n == SOCKET_ERROR && ws->WSAGetLastError() == WSAEINTR);
  if (n == SOCKET_ERROR) return LastError(*ws);
  got = static_cast<size_t>(n);
  return 0;
}

}  // namespace

int32_t RecvFromMany(TSocket s, TRecvSlot* slots, size_t count, size_t& got) {
  // One at a time: a failure (such as the reset that an ICMP message
  // leaves on the socket) is taken by the call that meets it, so it could
  // not wait for the next call.
  got = 0;
  if (count == 0) return 0;
  int32_t code = RecvFrom(s, slots[0].Buf, slots[0].Cap, true, slots[0].Len, slots[0].From);
  if (code == 0) got = 1;
  return code;
}

// Windows reports a port unreachable as WSAECONNRESET on the next receive
// by default; asked for all the same, in case something turned it off.
int32_t ReportIcmpErrors(TSocket s, int) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);  // SIO_UDP_CONNRESET
  BOOL on = TRUE;
  DWORD returned = 0;
  return ws->WSAIoctl(s, kUdpConnReset, &on, sizeof(on), nullptr, 0, &returned, nullptr,
                      nullptr) == 0
             ? 0
             : ws->WSAGetLastError();
}

bool QueuedConnections(TSocket, int& n) {
  n = 0;
  return false;  // Winsock does not tell
}

int32_t ShutdownSend(TSocket s) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->shutdown(s, SD_SEND));
}

int32_t ReadableBytes(TSocket s, int& n) {
  n = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  u_long count = 0;
  int32_t rc = Result(*ws, ws->ioctlsocket(s, static_cast<long>(FIONREAD), &count));
  if (rc == 0) n = static_cast<int>(std::min<u_long>(count, INT_MAX));
  return rc;
}

int32_t SetLinger(TSocket s, bool on, int seconds) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  linger li{};
  li.l_onoff = on ? 1 : 0;
  li.l_linger = static_cast<u_short>(std::clamp(seconds, 0, USHRT_MAX));
  return Result(*ws, ws->setsockopt(s, SOL_SOCKET, SO_LINGER,
                                    reinterpret_cast<const char*>(&li), sizeof(li)));
}

int32_t AllowBindOverTimeWait(TSocket) { return 0; }

int32_t SetNonBlocking(TSocket s, bool on) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  u_long mode = on ? 1 : 0;
  return Result(*ws, ws->ioctlsocket(s, static_cast<long>(FIONBIO), &mode));
}

int32_t ReceiveDrops(TSocket /*s*/, uint32_t& drops) {
  drops = 0;
  return kErrNotSupported;  // Winsock has no per-socket count
}

int32_t SetReceiveBuffer(TSocket s, int bytes) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  return Result(*ws, ws->setsockopt(s, SOL_SOCKET, SO_RCVBUF,
                                    reinterpret_cast<const char*>(&bytes),
                                    sizeof(bytes)));
}

int32_t PendingError(TSocket s, int32_t& code) {
  code = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  int err = 0;
  int len = sizeof(err);
  int32_t rc = Result(*ws, ws->getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len));
  if (rc == 0) code = err;
  return rc;
}

int32_t LocalAddress(TSocket s, sockaddr_storage& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  int len = sizeof(out);
  return Result(*ws, ws->getsockname(s, Raw(out), &len));
}

int32_t WaitReadable(TSocket a, TSocket b, int timeoutMs, bool& aReady,
                     bool& bReady) {
  aReady = bReady = false;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // select() takes sockets only, which is why the wake-up is one too. A
  // failed or reset socket shows as readable.
  SocketSet rd;
  rd.Add(a);
  rd.Add(b);
  timeval tv{};
  timeval* limit = nullptr;  // a negative time-out waits without end
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    limit = &tv;
  }
  int rc = ws->select(0, &rd.Set, nullptr, nullptr, limit);
  if (rc == SOCKET_ERROR) return LastError(*ws);
  aReady = rd.Has(a);
  bReady = rd.Has(b);
  return 0;
}

namespace {

// An fd_set of any size: Winsock reads fd_count entries, whatever
// FD_SETSIZE says, so the set is laid out in a vector of sockets whose first
// element holds the count.
static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));
struct LargeSet {
  std::vector<SOCKET> Store;
  void Fill(const TWatch* watch, size_t count) {
    Store.assign(1, 0);
    for (size_t i = 0; i < count; ++i)
      if (watch[i].Handle != INVALID_SOCKET) Store.push_back(watch[i].Handle);
    const auto n = static_cast<u_int>(Store.size() - 1);
    std::memcpy(Store.data(), &n, sizeof(n));
  }
  u_int Count() const {
    u_int n = 0;
    std::memcpy(&n, Store.data(), sizeof(n));
    return n;
  }
  fd_set* Set() { return reinterpret_cast<fd_set*>(Store.data()); }
};

timeval* Limit(int timeoutMs, timeval& tv) {
  if (timeoutMs < 0) return nullptr;  // waits without end
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return &tv;
}

}  // namespace

int32_t WaitAnyReadable(TWatch* watch, size_t count, int timeoutMs) {
  for (size_t i = 0; i < count; ++i) watch[i].Ready = watch[i].Ended = false;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // One set per thread, reused: the set changes a little every pass. (Read
  // set only: see SocketSet.)
  thread_local LargeSet rd;
  rd.Fill(watch, count);
  if (rd.Count() == 0) {  // select() rejects an empty set
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval tv{};
  int rc = ws->select(0, rd.Set(), nullptr, nullptr, Limit(timeoutMs, tv));
  if (rc == SOCKET_ERROR) return LastError(*ws);
  std::unordered_set<SOCKET> ready(rd.Store.begin() + 1,
                                   rd.Store.begin() + 1 + rd.Count());
  for (size_t i = 0; i < count; ++i)
    watch[i].Ready = ready.count(watch[i].Handle) != 0;
  return 0;
}

int32_t WaitWritable(TSocket s, TSocket stop, int timeoutMs, bool& ready, bool& stopped) {
  ready = stopped = false;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // WSAPoll, one entry for the socket: room to send, or a failure or the
  // peer's close (which a write set alone would not show; see SocketSet);
  // and one for the stop, when there is one.
  WSAPOLLFD p[2]{};
  p[0].fd = s;
  p[0].events = POLLWRNORM;
  p[1].fd = stop;
  p[1].events = POLLRDNORM;
  const ULONG count = stop == INVALID_SOCKET ? 1 : 2;
  int rc = ws->WSAPoll(p, count, timeoutMs < 0 ? -1 : timeoutMs);
  if (rc == SOCKET_ERROR) return LastError(*ws);
  ready = rc > 0 && (p[0].revents & (POLLWRNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
  stopped = rc > 0 && count == 2 && p[1].revents != 0;
  return 0;
}

int32_t OpenWake(TSocket& readEnd, TSocket& writeEnd) {
  readEnd = writeEnd = kInvalidSocket;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  // A loopback datagram socket connected to itself: the byte that
  // SignalWake sends stays queued, so the socket stays readable.
  TSocket s = kInvalidSocket;
  int32_t rc = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, s);
  if (rc != 0) return rc;
  sockaddr_storage addr{};
  auto& in = reinterpret_cast<sockaddr_in&>(addr);
  in.sin_family = AF_INET;
  in.sin_port = 0;
  const unsigned char loopback[4] = {127, 0, 0, 1};
  std::memcpy(&in.sin_addr, loopback, sizeof(loopback));
  rc = Bind(s, addr, sizeof(sockaddr_in));
  if (rc == 0) rc = LocalAddress(s, addr);
  if (rc == 0) rc = Connect(s, addr, sizeof(sockaddr_in));
  if (rc != 0) {
    CloseSocket(s);
    return rc;
  }
  readEnd = writeEnd = s;
  return 0;
}

void SignalWake(TSocket writeEnd) {
  const Winsock* ws = Api();
  if (ws == nullptr) return;
  char one = 1;
  (void)ws->send(writeEnd, &one, 1, 0);
}

void CloseWake(TSocket readEnd, TSocket writeEnd) {
  if (readEnd != kInvalidSocket) CloseSocket(readEnd);
  if (writeEnd != kInvalidSocket && writeEnd != readEnd) CloseSocket(writeEnd);
}

}  // namespace platform::os
