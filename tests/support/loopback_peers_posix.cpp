/*
 * POSIX side of the loopback peers. TcpSink runs an accept loop on a background thread. Each
 * accepted connection goes to a reader thread of its own, which drains it with ReadAll and records
 * it under lock_. WaitConnections polls doneCount_, then copies done_ under the same lock. The
 * other functions are thin helpers for UDP sinks and clients. Each waits through poll with a
 * timeout rather than in a blocking call.
 */
#include "loopback_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ipv4_loopback_posix.h"
#include "timing.h"
#include "tool_under_test.h"

namespace testing_support {

// Each round recomputes the time left from start, so a slow trickle of data cannot stretch the
// total past timeoutMs. An orderly close (recv gives 0), an error or a poll timeout all end the
// read, keeping what arrived so far.
std::string ReadAll(int fd, int timeoutMs) {
  std::string data;
  auto start = std::chrono::steady_clock::now();
  char buf[65536];
  for (;;) {
    int left = timeoutMs - ElapsedMs(start);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

TcpSink::TcpSink(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = posix::Loopback(port);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  listen(fd_, 64);
  port_ = posix::BoundPort(fd_);
  thread_ = std::thread([this] { Loop(); });
}

// The accept loop is joined before the readers, so no reader is added while readers_ is walked.
// Each reader ends within its own ReadAll timeout.
TcpSink::~TcpSink() {
  stop_ = true;
  thread_.join();
  for (auto& t : readers_) t.join();
  close(fd_);
}

void TcpSink::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms poll bounds how long the destructor waits for the loop to see stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    int peerPort = ntohs(peer.sin_port);
    // readers_ and done_ share lock_. Each reader takes the same lock to publish its result.
    std::lock_guard<std::mutex> g(lock_);
    readers_.emplace_back([this, c, peerPort] {
      // The connection is read until the client closes, up to a scaled 10 s. Its Conn is recorded
      // only after that, so doneCount_ counts finished connections.
      std::string d = ReadAll(c, Scaled(10000));
      close(c);
      std::lock_guard<std::mutex> g2(lock_);
      done_.push_back({d, peerPort});
      doneCount_++;
    });
  }
}

// Returns every connection finished so far, even if fewer than n finished before the timeout;
// callers check the size.
std::vector<TcpSink::Conn> TcpSink::WaitConnections(size_t n, int timeoutMs) {
  WaitUntil([&] { return doneCount_.load() >= n; }, timeoutMs);
  std::lock_guard<std::mutex> g(lock_);
  return done_;
}

UdpSink::UdpSink(int port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = posix::Loopback(port);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  port_ = posix::BoundPort(fd_);
}

UdpSink::~UdpSink() { close(fd_); }

bool UdpSink::Receive(Datagram& d, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // A poll timeout or error returns false and leaves d untouched.
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  // 65536 bytes holds any UDP payload, so a datagram is never cut short.
  std::string buf(65536, '\0');
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  d.Data = buf;
  d.PeerPort = ntohs(peer.sin_port);
  return true;
}

int TcpConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = posix::Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int UdpSendTo(int port, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = posix::Loopback(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // The socket was unbound, so sendto gave it a port of the system's choosing. BoundPort reads it
  // back as the source port the receiver sees.
  int src = posix::BoundPort(fd);
  close(fd);
  return src;
}

int LocalPortOf(int fd) { return posix::BoundPort(fd); }

// MSG_DONTWAIT makes each send non-blocking even on a blocking socket, so a full buffer gives
// EAGAIN rather than stalling past timeoutMs. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
size_t SendBounded(int fd, const std::string& data, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < data.size()) {
    int left = timeoutMs - ElapsedMs(start);
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // A full buffer loops back to poll for room within the time left.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

long SendOnce(int fd, const std::string& data) {
  return static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
}

// If data is waiting, one byte of it is consumed and the result is false. Only a recv of 0
// (orderly close) or below 0 (reset) counts as closed.
bool PeerClosed(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

void ClosePeer(int fd) { ::close(fd); }

}  // namespace testing_support
