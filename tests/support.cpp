#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef AMBREL_BIN
#define AMBREL_BIN "ambrel"
#endif

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
          .count());
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace

RunResult RunAmbrel(const std::vector<std::string>& args, const RunOptions& opts) {
  signal(SIGPIPE, SIG_IGN);
  RunResult r;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  std::string exe = opts.ExecPath.empty() ? AMBREL_BIN : opts.ExecPath;
  std::vector<std::string> argvStore;
  argvStore.push_back(opts.Argv0.empty() ? exe : opts.Argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&r.Out, &r.Err};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    int left = opts.TimeoutMs - ElapsedMs(start);
    if (left <= 0) {
      kill(pid, SIGKILL);
      r.TimedOut = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    int map[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        map[n++] = i;
      }
    int rc = poll(p, n, std::min(left, 200));
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      int i = map[k];
      ssize_t got = read(fds[i], buf, sizeof(buf));
      if (got <= 0) {
        open[i] = false;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
      if (i == 0 && opts.CloseStdoutAfterFirstByte) {
        close(fds[0]);
        fds[0] = -1;
        open[0] = false;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int status = 0;
  // Bounded wait for the exit itself.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (ElapsedMs(start) > opts.TimeoutMs + 2000) {
      kill(pid, SIGKILL);
      r.TimedOut = true;
      waitpid(pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (WIFEXITED(status)) r.ExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.ExitStatus = 128 + WTERMSIG(status);
  return r;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

int FreePort() {
  // A port free for both TCP and UDP, a few tries at most.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(0);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    int port = BoundPort(t);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in su = Loopback(port);
    su.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&su), sizeof(su)) == 0;
    close(t);
    close(u);
    if (ok) return port;
  }
  return 0;
}

std::string ReadAll(int fd, int timeoutMs) {
  std::string data;
  auto start = Clock::now();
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
  sockaddr_in sa = Loopback(port);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  listen(fd_, 64);
  port_ = BoundPort(fd_);
  thread_ = std::thread([this] { Loop(); });
}

TcpSink::~TcpSink() {
  stop_ = true;
  thread_.join();
  for (auto& t : readers_) t.join();
  close(fd_);
}

void TcpSink::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    int peerPort = ntohs(peer.sin_port);
    std::lock_guard<std::mutex> g(lock_);
    readers_.emplace_back([this, c, peerPort] {
      std::string d = ReadAll(c, 10000);
      close(c);
      std::lock_guard<std::mutex> g2(lock_);
      done_.push_back({d, peerPort});
      doneCount_++;
    });
  }
}

std::vector<TcpSink::Conn> TcpSink::WaitConnections(size_t n, int timeoutMs) {
  WaitUntil([&] { return doneCount_.load() >= n; }, timeoutMs);
  std::lock_guard<std::mutex> g(lock_);
  return done_;
}

UdpSink::UdpSink(int port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  port_ = BoundPort(fd_);
}

UdpSink::~UdpSink() { close(fd_); }

bool UdpSink::Receive(Datagram& d, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  std::string buf(65536, '\0');
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), &len);
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  d.Data = buf;
  d.PeerPort = ntohs(peer.sin_port);
  return true;
}

int TcpConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int UdpSendTo(int port, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa),
         sizeof(sa));
  int src = BoundPort(fd);
  close(fd);
  return src;
}

bool WaitUntil(const std::function<bool()>& fn, int timeoutMs) {
  auto start = Clock::now();
  while (ElapsedMs(start) < timeoutMs) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fn();
}

}  // namespace testing_support
