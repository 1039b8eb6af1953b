// Waiting on Windows: readiness waits with select() and WSAPoll(), and the
// wake-up, a loopback datagram socket connected to itself.
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

using win32::Api;
using win32::LastError;
using win32::Winsock;

using win32::SocketSet;

int32_t WaitReadable(TSocket a, TSocket b, int timeoutMs, bool& aReady, bool& bReady) {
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
  std::unordered_set<SOCKET> ready(rd.Store.begin() + 1, rd.Store.begin() + 1 + rd.Count());
  for (size_t i = 0; i < count; ++i) watch[i].Ready = ready.count(watch[i].Handle) != 0;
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

int32_t WaitConnected(TSocket s, TSocket stop, int timeoutMs, bool& done, bool& stopped,
                      int32_t& pending) {
  pending = 0;
  const int32_t code = WaitWritable(s, stop, timeoutMs, done, stopped);
  if (code != 0 || !done) return code;
  return PendingError(s, pending);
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
