// Sockets on Windows, through the Winsock table.
#include <algorithm>
#include <climits>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

using win32::Api;
using win32::LastError;
using win32::Raw;
using win32::Result;
using win32::Winsock;

using win32::ClampLength;
using win32::NoInherit;
using win32::SocketSet;

namespace {

// Whether s is readable right now (or has failed), without waiting.
bool ReadableNow(const Winsock& ws, SOCKET s) {
  SocketSet rd;
  rd.Add(s);
  timeval zero{0, 0};
  return ws.select(0, &rd.Set, nullptr, nullptr, &zero) > 0;
}

}  // namespace

int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out, bool nonBlocking) {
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

int32_t SendTo(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
               socklen_t toLen) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  if (len > INT_MAX) return WSAEMSGSIZE;
  int n;
  do {
    n = ws->sendto(s, data, static_cast<int>(len), 0, Raw(to), toLen);
  } while (n == SOCKET_ERROR && ws->WSAGetLastError() == WSAEINTR);
  return n == SOCKET_ERROR ? LastError(*ws) : 0;
}

int32_t SendToMany(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
                   socklen_t toLen, size_t count, size_t& sent) {
  sent = 0;
  for (; sent < count; ++sent) {
    // The datagrams that went out go first; the failure is met again by
    // the next call.
    const int32_t code = SendTo(s, data, len, to, toLen);
    if (code != 0) return sent == 0 ? code : 0;
  }
  return 0;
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
int32_t RecvFrom(TSocket s, char* buf, size_t len, bool now, size_t& got, sockaddr_storage& from) {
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
  return ws->WSAIoctl(s, kUdpConnReset, &on, sizeof(on), nullptr, 0, &returned, nullptr, nullptr) ==
                 0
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
  return Result(*ws, ws->setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&li),
                                    sizeof(li)));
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
  return Result(*ws, ws->setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                                    sizeof(bytes)));
}

int32_t PendingError(TSocket s, int32_t& code) {
  code = 0;
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  int err = 0;
  int len = sizeof(err);
  int32_t rc =
      Result(*ws, ws->getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len));
  if (rc == 0) code = err;
  return rc;
}

int32_t LocalAddress(TSocket s, sockaddr_storage& out) {
  const Winsock* ws = Api();
  if (ws == nullptr) return WSANOTINITIALISED;
  int len = sizeof(out);
  return Result(*ws, ws->getsockname(s, Raw(out), &len));
}

}  // namespace platform::os
