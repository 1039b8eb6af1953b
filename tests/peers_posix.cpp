// The unit tests' loopback peers on POSIX systems.
#include "peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// Binding INADDR_ANY takes the port on every IPv4 address; a failed bind closes the socket and
// returns -1.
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

long SendOnce(int fd, const std::string& data) {
  // MSG_NOSIGNAL makes a send to a closed peer return -1 instead of raising SIGPIPE.
  return static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
}

bool PeerClosed(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or poll error counts as still open; once readable, recv gives 0 on close or -1 on
  // reset.
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

void ClosePeer(int fd) { ::close(fd); }

int OpenSockets() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof(target) - 1);
    // Counts descriptors whose link target starts with "socket:", the form /proc gives sockets.
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0)
      ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace testing_support
