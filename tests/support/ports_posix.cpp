#include "ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <utility>

#include "ipv4_loopback_posix.h"

namespace testing_support {

namespace {

// Ports the system never picks by itself: below (or else above) the range it
// hands out to sockets that bind port 0 or connect unbound.
std::pair<int, int> QuietPortRange() {
  int lo = 32768, hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> lo >> hi;
  if (lo - 15000 >= 2000) return {15000, lo - 1};
  if (65535 - hi >= 2000) return {hi + 1, 65535};
  return {10000, 65535};  // nothing is left out: any port then
}

int BindAny(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = posix::Loopback(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortHold::PortHold() {
  static std::mutex lock;
  static std::mt19937 pick{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  const auto [lo, hi] = QuietPortRange();
  std::lock_guard<std::mutex> g(lock);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = std::uniform_int_distribution<int>(lo, hi)(pick);
    int t = BindAny(SOCK_STREAM, port);
    if (t < 0) continue;
    int u = BindAny(SOCK_DGRAM, port);
    if (u < 0) {
      close(t);
      continue;
    }
    port_ = port;
    tcp_ = t;
    udp_ = u;
    return;
  }
}

PortHold::~PortHold() { Release(); }

void PortHold::Listen() {
  if (tcp_ >= 0) listen(tcp_, 64);
}

void PortHold::Release() {
  if (tcp_ >= 0) close(tcp_);
  if (udp_ >= 0) close(udp_);
  tcp_ = udp_ = -1;
}

// Picked as PortHold picks, then let go.
int FreePort() { return PortHold().Port(); }

int OccupyPort(bool tcp, int port) {
  int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  if (tcp) ::listen(fd, 8);
  return fd;
}

}  // namespace testing_support
