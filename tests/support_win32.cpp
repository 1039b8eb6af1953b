// The test support that the unit tests use, for their Windows build (run
// under Wine): loopback peers over Winsock and the capture of standard
// output. The end-to-end suites are Linux programs (support.cpp) that drive
// the Windows tool from outside. The peers link ws2_32 as usual; only the
// tool itself must load it at run time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include "peers.h"
#include "support.h"

namespace testing_support {

namespace {

// Winsock for the peers, started before any test runs.
struct WinsockUp {
  WinsockUp() {
    WSADATA data{};
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  }
} g_winsock;

SOCKET Sock(int fd) { return static_cast<SOCKET>(fd); }
int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

sockaddr_in Address(u_long host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(host);
  return sa;
}

sockaddr* Raw(sockaddr_in& sa) { return reinterpret_cast<sockaddr*>(&sa); }

// A socket that child processes do not inherit.
SOCKET NewSocket(int type) {
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

// ---- support.h ---------------------------------------------------------------

int FreePort() {
  // A port free for both TCP and UDP, a few tries at most.
  for (int attempt = 0; attempt < 50; ++attempt) {
    SOCKET t = NewSocket(SOCK_STREAM);
    sockaddr_in sa = Address(INADDR_ANY, 0);
    ::bind(t, Raw(sa), sizeof(sa));
    int port = LocalPortOf(Fd(t));
    SOCKET u = NewSocket(SOCK_DGRAM);
    sockaddr_in su = Address(INADDR_ANY, port);
    bool ok = ::bind(u, Raw(su), sizeof(su)) == 0;
    ::closesocket(t);
    ::closesocket(u);
    if (ok && port != 0) return port;
  }
  return 0;
}

int TcpConnect(int port) {
  SOCKET s = NewSocket(SOCK_STREAM);
  sockaddr_in sa = Address(INADDR_LOOPBACK, port);
  if (::connect(s, Raw(sa), sizeof(sa)) != 0) {
    ::closesocket(s);
    return -1;
  }
  return Fd(s);
}

int UdpSendTo(int port, const std::string& data) {
  SOCKET s = NewSocket(SOCK_DGRAM);
  sockaddr_in sa = Address(INADDR_LOOPBACK, port);
  ::sendto(s, data.data(), static_cast<int>(data.size()), 0, Raw(sa), sizeof(sa));
  int src = LocalPortOf(Fd(s));
  ::closesocket(s);
  return src;
}

int LocalPortOf(int fd) {
  sockaddr_in sa{};
  int len = sizeof(sa);
  if (::getsockname(Sock(fd), Raw(sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The tool writes to the handle that GetStdHandle() gives at each write, so
// the capture swaps that handle for a temporary file's.
StdoutCapture::StdoutCapture() {
  char dir[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof(dir), dir);
  if (n == 0 || n > sizeof(dir) || ::GetTempFileNameA(dir, "amb", 0, path) == 0) return;
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  file_ = fd < 0 ? nullptr : ::_fdopen(fd, "w+b");
  if (file_ == nullptr) {
    if (fd >= 0) ::_close(fd);
    else ::CloseHandle(h);
    return;
  }
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  ::SetStdHandle(STD_OUTPUT_HANDLE, h);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (file_ == nullptr) return text_;
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  saved_ = -1;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
  std::fclose(file_);  // closes the handle: the file goes
  file_ = nullptr;
  return text_;
}

// The same swap of the handle, to an anonymous pipe's writing end.
StdoutPipe::StdoutPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return;
  read_ = reinterpret_cast<std::intptr_t>(r);
  write_ = reinterpret_cast<std::intptr_t>(w);
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  ::SetStdHandle(STD_OUTPUT_HANDLE, w);
}

StdoutPipe::~StdoutPipe() { Finish(); }

void StdoutPipe::StartReading() {
  if (read_ == -1 || reader_.joinable()) return;
  reader_ = std::thread([this] {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(reinterpret_cast<HANDLE>(read_), buf, sizeof(buf), &n, nullptr) &&
           n > 0)
      text_.append(buf, n);
  });
}

std::string StdoutPipe::Finish() {
  if (write_ == -1) return text_;
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(write_));  // the reader sees the end
  write_ = -1;
  StartReading();
  reader_.join();
  ::CloseHandle(reinterpret_cast<HANDLE>(read_));
  read_ = -1;
  return text_;
}

// ---- peers.h -------------------------------------------------------------------

int OccupyPort(bool tcp, int port) {
  SOCKET s = NewSocket(tcp ? SOCK_STREAM : SOCK_DGRAM);
  sockaddr_in sa = Address(INADDR_ANY, port);
  if (::bind(s, Raw(sa), sizeof(sa)) != 0) {
    ::closesocket(s);
    return -1;
  }
  if (tcp) ::listen(s, 8);
  return Fd(s);
}

long SendOnce(int fd, const std::string& data) {
  return ::send(Sock(fd), data.data(), static_cast<int>(data.size()), 0);
}

bool PeerClosed(int fd, int timeoutMs) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(Sock(fd), &rd);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &rd, nullptr, nullptr, &tv) != 1) return false;
  char c;
  return ::recv(Sock(fd), &c, 1, 0) <= 0;
}

void ClosePeer(int fd) { ::closesocket(Sock(fd)); }

int OpenSockets() {
  // Windows lists no sockets per process; a socket is a handle, and handle
  // values are small multiples of 4, so ask each one whether it is a socket.
  int n = 0;
  for (uintptr_t h = 4; h < (1u << 16); h += 4) {
    int type = 0;
    int len = sizeof(type);
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE,
                     reinterpret_cast<char*>(&type), &len) == 0)
      ++n;
  }
  return n;
}

}  // namespace testing_support
