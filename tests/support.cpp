#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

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

// Starts the tool with stdout and stderr on pipes; -1 on failure.
pid_t SpawnTool(const std::vector<std::string>& args, const RunOptions& opts,
                int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  std::string exe = opts.ExecPath.empty() ? AMBREL_BIN : opts.ExecPath;
  std::vector<std::string> argvStore;
  argvStore.push_back(opts.Argv0.empty() ? exe : opts.Argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // An ignored signal stays ignored across exec: give the tool the default
    // a shell gives it, or a broken pipe could never kill it here.
    signal(SIGPIPE, SIG_DFL);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

}  // namespace

RunResult RunAmbrel(const std::vector<std::string>& args, const RunOptions& opts) {
  BackgroundRun run(args, opts);
  return run.Finish();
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

// ---- watching a run as it goes, and peers in numbers ----------------------

BackgroundRun::BackgroundRun(const std::vector<std::string>& args,
                             const RunOptions& opts)
    : opts_(opts) {
  signal(SIGPIPE, SIG_IGN);
  start_ = Clock::now();
  pid_ = SpawnTool(args, opts, outFd_, errFd_);
  if (pid_ < 0) return;
  reader_ = std::thread([this] { Reader(); });
}

void BackgroundRun::Reader() {
  int fds[2] = {outFd_, errFd_};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    int left = opts_.TimeoutMs - ElapsedMs(start_);
    if (left <= 0) {
      kill(pid_, SIGKILL);
      std::lock_guard<std::mutex> g(lock_);
      timedOut_ = true;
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
      {
        std::lock_guard<std::mutex> g(lock_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
      if (i == 0 && opts_.CloseStdoutAfterFirstByte) {
        close(fds[0]);
        fds[0] = -1;
        open[0] = false;
      }
    }
  }
  if (!open[0] && !open[1] && !opts_.CloseStdoutAfterFirstByte) {
    std::lock_guard<std::mutex> g(lock_);
    closedAt_ = Elapsed();
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

BackgroundRun::~BackgroundRun() {
  if (!finished_ && pid_ > 0) kill(pid_, SIGKILL);
  Finish();
}

bool BackgroundRun::WaitForOut(const std::function<bool(const std::string&)>& fn,
                               int timeoutMs) {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock_);
        return fn(out_);
      },
      timeoutMs);
}

bool BackgroundRun::WaitForOut(const std::string& text, int timeoutMs) {
  return WaitForOut(
      [&](const std::string& out) { return out.find(text) != std::string::npos; },
      timeoutMs);
}

std::string BackgroundRun::Out() {
  std::lock_guard<std::mutex> g(lock_);
  return out_;
}

double BackgroundRun::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

RunResult BackgroundRun::Finish() {
  if (finished_) return result_;
  finished_ = true;
  if (reader_.joinable()) reader_.join();
  if (pid_ <= 0) return result_;
  int status = 0;
  // Bounded wait for the exit itself.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (ElapsedMs(start_) > opts_.TimeoutMs + 2000) {
      kill(pid_, SIGKILL);
      timedOut_ = true;
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(1000);
  }
  result_.Seconds = closedAt_ >= 0 ? closedAt_ : Elapsed();
  if (WIFEXITED(status)) result_.ExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result_.ExitStatus = 128 + WTERMSIG(status);
  result_.Out = out_;
  result_.Err = err_;
  result_.TimedOut = timedOut_;
  return result_;
}

namespace {

// Rows of one /proc/net table: local address, port, state and inode.
struct NetRow {
  std::string LocalIp;
  int LocalPort = 0;
  int State = 0;
  unsigned long Inode = 0;
};

std::string ProcIp(const std::string& hex) {
  if (hex.size() == 8) {  // IPv4, in host byte order
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
  }
  return hex;  // IPv6 kept raw: only told apart from IPv4 here
}

std::vector<NetRow> NetTable(const std::string& path) {
  std::vector<NetRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >>
          timeout >> inode))
      continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    NetRow r;
    r.LocalIp = ProcIp(local.substr(0, colon));
    r.LocalPort = std::stoi(local.substr(colon + 1), nullptr, 16);
    r.State = std::stoi(st, nullptr, 16);
    r.Inode = inode;
    rows.push_back(r);
  }
  return rows;
}

constexpr int kTcpListen = 0x0A;

}  // namespace

std::vector<SocketInfo> SocketsOf(int pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      std::string link = dir + "/" + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
  }
  std::vector<SocketInfo> found;
  for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
    std::string path = "/proc/" + std::to_string(pid) + "/net/" + proto;
    for (const NetRow& r : NetTable(path)) {
      if (!inodes.count(r.Inode)) continue;
      SocketInfo s;
      s.Proto = proto[0] == 't' ? "tcp" : "udp";
      s.LocalIp = r.LocalIp;
      s.LocalPort = r.LocalPort;
      s.Listening = s.Proto == "tcp" && r.State == kTcpListen;
      found.push_back(s);
    }
  }
  return found;
}

bool WaitBound(const std::string& proto, int port, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const char* suffix : {"", "6"}) {
          for (const NetRow& r : NetTable("/proc/net/" + proto + suffix)) {
            if (r.LocalPort != port) continue;
            if (proto == "udp" || r.State == kTcpListen) return true;
          }
        }
        return false;
      },
      timeoutMs);
}

int LocalPortOf(int fd) { return BoundPort(fd); }

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

namespace {

// "From IP:<ip> Port:<port> <data> <hex of data>"; false if it is not.
bool ParseFromLine(const std::string& line, PrintedReport& r) {
  const std::string head = "From IP:";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t portAt = line.find(" Port:", head.size());
  if (portAt == std::string::npos) return false;
  r.Ip = line.substr(head.size(), portAt - head.size());
  size_t digitsAt = portAt + 6;
  size_t space = line.find(' ', digitsAt);
  if (space == std::string::npos || space == digitsAt) return false;
  std::string port = line.substr(digitsAt, space - digitsAt);
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  r.Port = std::stoi(port);
  // The rest is data, a space and three characters per data byte.
  std::string rest = line.substr(space + 1);
  if (rest.empty() || (rest.size() - 1) % 4 != 0) return false;
  std::string data = rest.substr(0, (rest.size() - 1) / 4);
  if (rest != data + " " + Hex(data)) return false;
  r.Data = data;
  return true;
}

}  // namespace

ParsedOutput ParseOutput(const std::string& out) {
  ParsedOutput p;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string proto;
    if (l == "Receive TCP response") proto = "TCP";
    else if (l == "Receive UDP response") proto = "UDP";
    if (proto.empty()) {
      p.Other.push_back(l);
      continue;
    }
    PrintedReport r;
    r.Proto = proto;
    if (i + 1 < lines.size() && ParseFromLine(lines[i + 1], r)) {
      p.Reports.push_back(r);
      ++i;
    } else {
      p.Malformed.push_back(i + 1 < lines.size() ? lines[i + 1] : "<missing>");
      ++i;
    }
  }
  return p;
}

size_t SendBounded(int fd, const std::string& data, int timeoutMs) {
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < data.size()) {
    int left = timeoutMs - ElapsedMs(start);
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = send(fd, data.data() + sent, data.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_ = ::dup(STDOUT_FILENO);
  if (file_ != nullptr) ::dup2(::fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  ::dup2(static_cast<int>(saved_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_));
  saved_ = -1;
  if (file_ == nullptr) return text_;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
  std::fclose(file_);
  file_ = nullptr;
  return text_;
}

}  // namespace testing_support
