// Sockets on POSIX: the calls that are the same on every system. The ones
// with a Linux fast path are in files of their own (socket_open_*,
// accept_*, recv_many_*, queued_*, drops_*).
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

using posix::kNoSignal;
using posix::Raw;
using posix::Result;
using posix::SysError;

namespace posix {

// With IP_RECVERR, an ICMP error also waits in the socket's error queue,
// which keeps the socket ready until it is read: it is read here, so that
// the error is seen once.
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

}  // namespace posix

void CloseSocket(TSocket s) {
  int saved = errno;
  posix::ForgetHeldFailure(s);  // not for a later socket of the same number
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

int32_t SendTo(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
               socklen_t toLen) {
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
  int mode = on ? 1 : 0;                      // one call, where F_GETFL and F_SETFL take two
  return Result(::ioctl(s, FIONBIO, &mode));  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

int32_t AllowBindOverTimeWait(TSocket s) {
  int on = 1;
  return Result(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
}

int32_t SetReceiveBuffer(TSocket s, int bytes) {
  return Result(::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)));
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

}  // namespace platform::os
