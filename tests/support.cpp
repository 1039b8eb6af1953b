#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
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

double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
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

// ---- the tool under test -------------------------------------------------------

std::string ToolBin() {
  std::string bin = Env("AMBREL_BIN");
  return bin.empty() ? AMBREL_BIN : bin;
}

std::string ToolFileName() {
  std::string bin = ToolBin();
  size_t slash = bin.find_last_of('/');
  return slash == std::string::npos ? bin : bin.substr(slash + 1);
}

const std::vector<std::string>& Emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::istringstream in(Env("AMBREL_EMULATOR"));
    for (std::string word; in >> word;) w.push_back(word);
    return w;
  }();
  return words;
}

bool UnderEmulator() { return !Emulator().empty(); }

std::vector<std::string> ToolCommand(const std::string& path) {
  std::vector<std::string> words = Emulator();
  words.push_back(path.empty() ? ToolBin() : path);
  return words;
}

bool WindowsTool() {
  static const bool crlf = Env("AMBREL_LINE_END") == "crlf";
  return crlf;
}

const std::string& Eol() {
  static const std::string eol = WindowsTool() ? "\r\n" : "\n";
  return eol;
}

std::string TargetOs() { return WindowsTool() ? "Win32" : "Linux"; }

double TimeScale() {
  static const double scale = [] {
    std::string s = Env("AMBREL_TIME_SCALE");
    char* end = nullptr;
    double v = s.empty() ? 1.0 : std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str() || !(v > 0)) return 1.0;
    return std::max(v, 1.0);  // an allowance is never cut
  }();
  return scale;
}

int Scaled(int ms) { return static_cast<int>(ms * TimeScale()); }

double ScaledSeconds(double seconds) { return seconds * TimeScale(); }

const char kNeedsLongCommandLine[] =
    "needs more than 32767 characters of arguments, more than Windows passes";

bool FitsCommandLine(const std::vector<std::string>& args) {
  if (!WindowsTool()) return true;
  // Each argument quoted and set off by a blank; the program name too.
  size_t total = ToolFileName().size() + 3;
  for (const auto& a : args) total += a.size() + 3;
  return total <= 32767;
}

// ---- ports -------------------------------------------------------------------------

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
  sockaddr_in sa = Loopback(port);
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
  static std::mt19937 pick{std::random_device{}() ^
                           static_cast<unsigned>(getpid())};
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

int FreePort() { return PortHold().Port(); }

// ---- running programs ------------------------------------------------------------

namespace {

// The file exec would run for name: as given when it holds a slash, else
// found on PATH.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::istringstream dirs(Env("PATH").empty() ? "/usr/bin:/bin" : Env("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string path = (dir.empty() ? "." : dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Starts file with the given argv, stdin from /dev/null and stdout and
// stderr on pipes, in a process group of its own; -1 on failure. Returns
// once the exec has happened: the holds' sockets stay open in the child
// until then, and are gone when this returns.
pid_t Spawn(const std::string& file, std::vector<std::string> argvStore,
            const std::vector<PortHold*>& holds, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2], execPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  if (pipe2(execPipe, O_CLOEXEC) != 0) execPipe[0] = execPipe[1] = -1;
  // The child execs only once this process has let go of the held ports:
  // else a program that binds at once could find its port still held here.
  int goPipe[2];
  if (pipe2(goPipe, O_CLOEXEC) != 0) goPipe[0] = goPipe[1] = -1;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    if (devNull >= 0) dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // An ignored signal stays ignored across exec: give the program the
    // default a shell gives it, or a broken pipe could never end it here.
    signal(SIGPIPE, SIG_DFL);
    if (goPipe[0] >= 0) {
      // Bounded: a sibling forked meanwhile by another thread holds the
      // write end too until its own exec.
      if (goPipe[1] >= 0) close(goPipe[1]);
      pollfd go{goPipe[0], POLLIN, 0};
      (void)poll(&go, 1, 2000);
    }
    execv(file.c_str(), argv.data());
    int err = errno;
    if (execPipe[1] >= 0) (void)!write(execPipe[1], &err, sizeof(err));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // either side may get there first
  for (PortHold* h : holds) h->Release();  // the child's copies go at exec
  if (goPipe[0] >= 0) close(goPipe[0]);
  if (goPipe[1] >= 0) close(goPipe[1]);  // the child may exec now
  if (execPipe[1] >= 0) close(execPipe[1]);
  if (execPipe[0] >= 0) {
    if (pid > 0) {
      int err = 0;
      ssize_t n;
      do {
        n = read(execPipe[0], &err, sizeof(err));  // nothing, at the exec
      } while (n < 0 && errno == EINTR);
    }
    close(execPipe[0]);
  }
  if (devNull >= 0) close(devNull);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  fcntl(outFd, F_SETFL, O_NONBLOCK);
  fcntl(errFd, F_SETFL, O_NONBLOCK);
  return pid;
}

// Inodes of the sockets a run holds for its program.
std::set<unsigned long> HeldInodes(const std::vector<PortHold*>& holds) {
  std::set<unsigned long> inodes;
  for (const PortHold* h : holds)
    for (int fd : {h->TcpFd(), h->UdpFd()}) {
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0) inodes.insert(st.st_ino);
    }
  return inodes;
}

bool AnyListed(const std::set<unsigned long>& inodes);

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& args,
                             const RunOptions& opts)
    : opts_(opts) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv;
  if (!opts.Program.empty()) {
    argv.push_back(opts.Program);
  } else {
    argv = ToolCommand(opts.ToolPath);
  }
  const std::string file = ResolveProgram(argv[0]);
  if (!opts.Argv0.empty() && (!opts.Program.empty() || !UnderEmulator()))
    argv[0] = opts.Argv0;
  argv.insert(argv.end(), args.begin(), args.end());
  const std::set<unsigned long> held = HeldInodes(opts.Holds);
  start_ = Clock::now();
  pid_ = Spawn(file, argv, opts.Holds, outFd_, errFd_);
  if (pid_ < 0) {
    readerDone_ = true;
    return;
  }
  // The child lets the held sockets go on its way out of the exec, a moment
  // after the exec itself: until then a check of the port would see them.
  if (!held.empty()) WaitUntil([&] { return !AnyListed(held); }, 2000);
  pidFd_ = PidFd(pid_);
  reader_ = std::thread([this] { Reader(); });
}

void BackgroundRun::KillGroup() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

void BackgroundRun::Reader() {
  int fds[2] = {outFd_, errFd_};
  bool open[2] = {true, true};
  bool ended = false;  // the program has ended: take what is left and stop
  double drained = 0;  // stdout was read empty at this time (or the start)
  std::vector<char> buf(65536);
  // One read of pipe i; false when it had nothing (now, or ever again).
  auto readSome = [&](int i) {
    double before = SecondsSince(start_);
    ssize_t got;
    do {
      got = read(fds[i], buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got == 0) open[i] = false;
      else if (i == 0) drained = before;
      return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (i == 0) {
      out_.append(buf.data(), static_cast<size_t>(got));
      chunks_.push_back({out_.size(), {drained, SecondsSince(start_)}});
      // A short read emptied the pipe: what comes next is written later.
      if (static_cast<size_t>(got) < buf.size()) drained = before;
      if (opts_.CloseStdoutAfterFirstByte) {
        close(fds[0]);
        fds[0] = -1;
        open[0] = false;
      }
    } else {
      err_.append(buf.data(), static_cast<size_t>(got));
    }
    return true;
  };
  while (open[0] || open[1]) {
    int left = opts_.TimeoutMs - ElapsedMs(start_);
    if (left <= 0) {
      KillGroup();
      std::lock_guard<std::mutex> g(lock_);
      timedOut_ = true;
      break;
    }
    pollfd p[3];
    int what[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        what[n++] = i;
      }
    if (pidFd_ >= 0) {
      p[n] = pollfd{pidFd_, POLLIN, 0};
      what[n++] = 2;
    }
    int rc = poll(p, n, std::min(left, 200));
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (what[k] == 2) {
        ended = true;
        std::lock_guard<std::mutex> g(lock_);
        if (endedAt_ < 0) endedAt_ = SecondsSince(start_);
      } else if (open[what[k]]) {
        readSome(what[k]);
      }
    }
    if (ended) {
      // What it wrote is in the pipes by now; something it started may
      // still hold them open, which is no reason to wait.
      for (int i = 0; i < 2; ++i)
        for (int guard = 0; guard < 100000 && open[i] && readSome(i); ++guard) {
        }
      break;
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    if (endedAt_ < 0 && !open[0] && !open[1] && !opts_.CloseStdoutAfterFirstByte)
      endedAt_ = SecondsSince(start_);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  readerDone_ = true;
}

BackgroundRun::~BackgroundRun() {
  if (!finished_) KillGroup();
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

double BackgroundRun::Elapsed() const { return SecondsSince(start_); }

BackgroundRun::Stamp BackgroundRun::StampAt(size_t offset) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::upper_bound(
      chunks_.begin(), chunks_.end(), offset,
      [](size_t off, const Chunk& c) { return off < c.End; });
  if (it == chunks_.end()) return {-1, -1};
  return it->When;
}

std::optional<BackgroundRun::Stamp> BackgroundRun::StampOf(const std::string& text) {
  size_t at;
  {
    std::lock_guard<std::mutex> g(lock_);
    at = out_.find(text);
  }
  if (at == std::string::npos || text.empty()) return std::nullopt;
  return StampAt(at + text.size() - 1);
}

std::optional<BackgroundRun::Stamp> BackgroundRun::WaitForStamp(
    const std::string& text, int timeoutMs) {
  if (!WaitForOut(text, timeoutMs)) return std::nullopt;
  return StampOf(text);
}

bool BackgroundRun::Exited(int timeoutMs) {
  if (!WaitUntil([&] { return readerDone_.load(); }, timeoutMs)) return false;
  std::lock_guard<std::mutex> g(lock_);
  return !timedOut_;
}

void BackgroundRun::Kill() { KillGroup(); }

RunResult BackgroundRun::Finish() {
  if (finished_) return result_;
  finished_ = true;
  if (reader_.joinable()) reader_.join();
  if (pidFd_ >= 0) close(pidFd_);
  pidFd_ = -1;
  if (pid_ <= 0) return result_;
  int status = 0;
  rusage ru{};
  // Bounded wait for the exit itself.
  while (wait4(pid_, &status, WNOHANG, &ru) == 0) {
    if (ElapsedMs(start_) > opts_.TimeoutMs + 2000) {
      KillGroup();
      timedOut_ = true;
      wait4(pid_, &status, 0, &ru);
      break;
    }
    usleep(1000);
  }
  reaped_ = true;
  result_.Seconds = endedAt_ >= 0 ? endedAt_ : Elapsed();
  if (WIFEXITED(status)) result_.ExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result_.ExitStatus = 128 + WTERMSIG(status);
  result_.CpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  result_.Out = out_;
  result_.Err = err_;
  result_.TimedOut = timedOut_;
  return result_;
}

RunOptions Holding(PortHold& port, RunOptions opts) {
  opts.Holds.push_back(&port);
  return opts;
}

RunResult RunAmbrel(const std::vector<std::string>& args, const RunOptions& opts) {
  BackgroundRun run(args, opts);
  return run.Finish();
}

// ---- timing -------------------------------------------------------------------------

bool RunUntilTimingHolds(const std::function<void(Timing&)>& attempt, int runs) {
  double scale = TimeScale();
  for (int i = 0; i < runs; ++i) {
    Timing t;
    t.Scale = scale;
    attempt(t);
    if (!t.TooSlow) return true;
    scale = std::max(scale * 2, t.NextScale);
    std::printf("[ too slow ] %s; %s %.2g\n", t.Why.c_str(),
                i + 1 < runs ? "again with the time scaled by" : "giving up at",
                i + 1 < runs ? scale : t.Scale);
    std::fflush(stdout);
  }
  return false;
}

// ---- output of the tool -----------------------------------------------------------

std::vector<std::string> Lines(const std::string& out) {
  const std::string& eol = Eol();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find(eol, pos);
    if (end == std::string::npos) {
      lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, end - pos));
    pos = end + eol.size();
  }
  return lines;
}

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

// ---- loopback peers -----------------------------------------------------------------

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
      std::string d = ReadAll(c, Scaled(10000));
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

int LocalPortOf(int fd) { return BoundPort(fd); }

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

// ---- sockets as /proc/net shows them ----------------------------------------------

namespace {

constexpr int kTcpListen = 0x0A;

// An address as /proc/net prints it: the words of the address in host order.
std::string ProcIp(const std::string& hex) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (hex.size() == 8) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
  } else if (hex.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      auto word = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
      std::memcpy(&a.s6_addr[4 * i], &word, 4);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  }
  return buf;
}

bool SplitEndpoint(const std::string& text, std::string& ip, int& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  ip = ProcIp(text.substr(0, colon));
  port = std::stoi(text.substr(colon + 1), nullptr, 16);
  return true;
}

std::vector<NetSocket> NetTable(const std::string& path, const std::string& proto) {
  std::vector<NetSocket> rows;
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
    NetSocket s;
    s.Proto = proto;
    size_t colon = queues.find(':');
    if (colon == std::string::npos || !SplitEndpoint(local, s.LocalIp, s.LocalPort) ||
        !SplitEndpoint(remote, s.RemoteIp, s.RemotePort))
      continue;
    s.State = std::stoi(st, nullptr, 16);
    s.Listening = proto == "tcp" && s.State == kTcpListen;
    s.RxQueue = std::stol(queues.substr(colon + 1), nullptr, 16);
    s.Inode = inode;
    rows.push_back(s);
  }
  return rows;
}

// A process and its descendants, from /proc/<pid>/stat.
std::vector<int> ProcessTree(int pid) {
  std::multimap<int, int> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      size_t close = stat.rfind(')');  // the name may hold anything
      if (close == std::string::npos) continue;
      std::istringstream f(stat.substr(close + 1));
      std::string state;
      int parent = 0;
      if (f >> state >> parent) children.emplace(parent, std::atoi(e->d_name));
    }
    closedir(d);
  }
  std::vector<int> tree{pid};
  for (size_t i = 0; i < tree.size() && tree.size() < 10000; ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::set<unsigned long> SocketInodes(int pid) {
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
  return inodes;
}

}  // namespace

std::vector<NetSocket> NetSockets(const std::string& proto) {
  std::vector<NetSocket> all = NetTable("/proc/net/" + proto, proto);
  std::vector<NetSocket> six = NetTable("/proc/net/" + proto + "6", proto);
  all.insert(all.end(), six.begin(), six.end());
  return all;
}

std::vector<NetSocket> SocketsOf(int pid) {
  std::set<unsigned long> inodes;
  for (int p : ProcessTree(pid)) {
    std::set<unsigned long> own = SocketInodes(p);
    inodes.insert(own.begin(), own.end());
  }
  std::vector<NetSocket> found;
  for (const char* proto : {"tcp", "udp"})
    for (const NetSocket& s : NetSockets(proto))
      if (inodes.count(s.Inode)) found.push_back(s);
  return found;
}

namespace {

bool AnyListed(const std::set<unsigned long>& inodes) {
  for (const char* proto : {"tcp", "udp"})
    for (const NetSocket& s : NetSockets(proto))
      if (inodes.count(s.Inode)) return true;
  return false;
}

}  // namespace

bool WaitBound(const std::string& proto, int port, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const NetSocket& s : NetSockets(proto))
          if (s.LocalPort == port && (proto == "udp" || s.Listening)) return true;
        return false;
      },
      timeoutMs);
}

long PendingAccepts(int port) {
  for (const NetSocket& s : NetSockets("tcp"))
    if (s.Listening && s.LocalPort == port) return s.RxQueue;
  return -1;
}

long UnreadBytes(int localPort, int remotePort) {
  for (const NetSocket& s : NetSockets("tcp"))
    if (!s.Listening && s.LocalPort == localPort && s.RemotePort == remotePort)
      return s.RxQueue;
  return -1;
}

// ---- in-process output ----------------------------------------------------------------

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

StdoutPipe::StdoutPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
}

StdoutPipe::~StdoutPipe() { Finish(); }

void StdoutPipe::StartReading() {
  if (read_ < 0 || reader_.joinable()) return;
  reader_ = std::thread([this] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(static_cast<int>(read_), buf, sizeof(buf))) > 0)
      text_.append(buf, static_cast<size_t>(n));
  });
}

std::string StdoutPipe::Finish() {
  if (saved_ < 0) return text_;
  ::dup2(static_cast<int>(saved_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_));
  saved_ = -1;
  ::close(static_cast<int>(write_));  // the reader sees the end
  StartReading();
  reader_.join();
  ::close(static_cast<int>(read_));
  return text_;
}

}  // namespace testing_support
