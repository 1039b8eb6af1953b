// Peers, sinks and counters for bench/run.sh. Every address is 127.0.0.1 and
// every loop ends by a count or a deadline, so a stuck peer cannot hang a run.
// Starting the tool, picking ports and reading /proc/net are the tests' own
// (tests/support/), so both measure the same way.
//
//   benchpeer free-port tcp|udp
//   benchpeer sink tcp|udp PORT SECONDS
//   benchpeer wait-bound tcp|udp PORT MS
//   benchpeer wait-text FILE TEXT MS
//   benchpeer after-send AMBREL tcp|udp BINDPORT WAITMS RUNS
//   benchpeer tcp-answers AMBREL BINDPORT SINKPORT PEERS WAITMS
//   benchpeer tcp-storm AMBREL BINDPORT SINKPORT RATE WAITMS
//   benchpeer udp-drain AMBREL BINDPORT SINKPORT WAITMS BURSTMS TAILFILE
//   benchpeer replay FLOOR FILE
//   benchpeer udp-burst PORT RATE MS
//   benchpeer udp-count ambrel|raw FILE SENT
//   benchpeer udp-tally PORT READYFILE IDLEMS SECONDS
//   benchpeer answer-bind PORT BINDPORT SECONDS
//   benchpeer syn-drop PORT SECONDS
//   benchpeer reply-end tcp|tcp-open|udp RUNS STDIN :: CMD ARG...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace ts = testing_support;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "benchpeer: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

double MsSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int Proto(const std::string& name) {
  if (name == "tcp") return SOCK_STREAM;
  if (name == "udp") return SOCK_DGRAM;
  std::fprintf(stderr, "benchpeer: protocol must be tcp or udp\n");
  std::exit(2);
}

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// A long-lived listener on 127.0.0.1: TCP connections are read to their end
// and closed, so `nc -N` and the tool see a normal peer; datagrams are dropped.
int Sink(int type, int port, int seconds) {
  ::signal(SIGTERM, OnStop);
  ::signal(SIGINT, OnStop);
  int lfd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
  if (lfd < 0) Die("socket");
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = Loopback(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  if (type == SOCK_STREAM && ::listen(lfd, 4096) != 0) Die("listen");
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<pollfd> fds{{lfd, POLLIN, 0}};
  char buf[65536];
  while (!g_stop && Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
    if (fds[0].revents == 0) continue;
    for (int k = 0; k < 1024; ++k) {  // drain what is pending, no more
      if (type == SOCK_DGRAM) {
        if (::recv(lfd, buf, sizeof(buf), MSG_DONTWAIT) < 0) break;
        continue;
      }
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      fds.push_back({c, POLLIN, 0});
    }
  }
  for (auto& p : fds) ::close(p.fd);
  return 0;
}

// A UDP peer on 127.0.0.1:port that answers every datagram at once, with
// one datagram to the tool's bind port.
int AnswerBind(int port, int bindPort, int seconds) {
  ::signal(SIGTERM, OnStop);
  ::signal(SIGINT, OnStop);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  const sockaddr_in to = Loopback(bindPort);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  while (!g_stop && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0) continue;
    (void)::sendto(fd, "re", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  ::close(fd);
  return 0;
}

// A TCP listener on 127.0.0.1:port whose accept queue one connection fills:
// the system drops every further SYN to it, as a firewall that drops them.
int SynDrop(int port, int seconds) {
  ::signal(SIGTERM, OnStop);
  ::signal(SIGINT, OnStop);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  if (::listen(lfd, 0) != 0) Die("listen");
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("connect");
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(filler);
  ::close(lfd);
  return 0;
}

int WaitBound(int type, int port, int ms) {
  if (ts::WaitBound(type == SOCK_STREAM ? "tcp" : "udp", port, ms)) return 0;
  std::fprintf(stderr, "benchpeer: port %d not bound after %d ms\n", port, ms);
  return 1;
}

int WaitText(const char* file, const std::string& text, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    std::ifstream in(file, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.find(text) != std::string::npos) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "benchpeer: \"%s\" not in %s after %d ms\n", text.c_str(), file, ms);
  return 1;
}

// The data field of a report line "From IP:a Port:p DATA HEX", cut to n bytes.
bool ReportData(const std::string& line, size_t n, std::string& data) {
  if (line.rfind("From IP:", 0) != 0) return false;
  size_t p = line.find(" Port:");
  if (p == std::string::npos) return false;
  size_t sp = line.find(' ', p + 6);
  if (sp == std::string::npos) return false;
  data = line.substr(sp + 1, n);
  return true;
}

// How long after its payload arrives a run with -w WAITMS ends, minus
// WAITMS: RUNS runs against a destination this program holds, one line each.
int AfterSend(const char* ambrel, int type, int bindPort, int waitMs, int runs) {
  int dest = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (dest < 0) Die("socket");
  sockaddr_in sa = Loopback(0);
  if (::bind(dest, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  if (type == SOCK_STREAM && ::listen(dest, 16) != 0) Die("listen");
  socklen_t len = sizeof(sa);
  ::getsockname(dest, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  ts::RunOptions opts;
  opts.ToolPath = ambrel;
  opts.TimeoutMs = waitMs + 5000;
  for (int r = 0; r < runs; ++r) {
    ts::BackgroundRun run({type == SOCK_DGRAM ? "-u" : "-t", "-a", "127.0.0.1", "-p", port, "-d",
                           "hello", "-b", std::to_string(bindPort), "-w", std::to_string(waitMs)},
                          opts);
    if (run.Pid() < 0) Die("fork");
    const auto deadline = run.Started() + std::chrono::milliseconds(opts.TimeoutMs);
    int conn = -1;
    bool arrived = false;
    Clock::time_point at{};
    char buf[64];
    while (!arrived && Clock::now() < deadline) {
      pollfd p{conn >= 0 ? conn : dest, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (type == SOCK_STREAM && conn < 0) {
        conn = ::accept4(dest, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      ssize_t n = ::recv(conn >= 0 ? conn : dest, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        at = Clock::now();
        arrived = true;
      } else if (n == 0) {
        break;
      }
    }
    const ts::RunResult res = run.Finish();  // the end as the launcher saw it
    const auto end = run.Started() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(res.Seconds));
    if (conn >= 0) ::close(conn);
    if (arrived && !res.TimedOut)
      std::printf("%.3f\n", MsSince(at, end) - waitMs);
    else
      std::printf("nan\n");
  }
  ::close(dest);
  return 0;
}

// 1..PEERS connect to the tool's bind port during one wait, each sends 16
// bytes of its own and closes. Counts the reports on the tool's stdout.
int TcpAnswers(const char* ambrel, int bindPort, int sinkPort, int peers, int waitMs) {
  ::signal(SIGPIPE, SIG_IGN);
  ts::RunOptions opts;
  opts.ToolPath = ambrel;
  opts.TimeoutMs = waitMs + 5000;
  ts::BackgroundRun run({"-a", "127.0.0.1", "-p", std::to_string(sinkPort), "-d", "hello", "-b",
                         std::to_string(bindPort), "-w", std::to_string(waitMs)},
                        opts);
  if (run.Pid() < 0) Die("fork");
  const auto deadline = run.Started() + std::chrono::milliseconds(opts.TimeoutMs);
  auto msLeft = [&] {
    return static_cast<int>(std::max<double>(0, MsSince(Clock::now(), deadline)));
  };
  // The send line comes after the bind and before the wait starts.
  run.WaitForOut("TCP (", msLeft());

  const double t0 = run.Elapsed();
  std::vector<pollfd> conns;
  std::vector<int> ids;  // peer number of each entry in conns
  const sockaddr_in to = Loopback(bindPort);
  int started = 0, done = 0, failed = 0;
  const size_t maxInFlight = 256;
  while (done + failed < peers && Clock::now() < deadline) {
    while (started < peers && conns.size() < maxInFlight) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      const int id = started++;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        ++failed;
        continue;
      }
      conns.push_back({fd, POLLOUT, 0});
      ids.push_back(id);
    }
    if (conns.empty()) break;
    if (::poll(conns.data(), conns.size(), 50) > 0) {
      for (size_t i = conns.size(); i-- > 0;) {
        if (conns[i].revents == 0) continue;
        const int fd = conns[i].fd;
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        char msg[17];
        std::snprintf(msg, sizeof(msg), "peer%06d-bench", ids[i]);
        const bool ok = err == 0 && ::send(fd, msg, 16, MSG_NOSIGNAL) == 16;
        ::close(fd);
        ok ? ++done : ++failed;
        conns.erase(conns.begin() + static_cast<long>(i));
        ids.erase(ids.begin() + static_cast<long>(i));
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);

  // Every expected report in, then the end of the run (later duplicates too).
  auto reports = [](const std::string& out) {
    int n = 0;
    for (size_t at = out.find("From IP:"); at != std::string::npos;
         at = out.find("From IP:", at + 1))
      ++n;
    return n;
  };
  run.WaitForOut([&](const std::string& out) { return reports(out) >= done; }, msLeft());
  const ts::RunResult res = run.Finish();

  std::set<std::string> seen;
  int total = 0, dup = 0, foreign = 0;
  double last = t0;
  for (size_t start = 0, nl; (nl = res.Out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string data;
    if (!ReportData(res.Out.substr(start, nl - start), 16, data)) continue;
    ++total;
    last = run.StampAt(nl).Seen;
    if (data.size() != 16 || data.rfind("peer", 0) != 0) {
      ++foreign;
      continue;
    }
    if (!seen.insert(data).second) ++dup;
  }
  const double cpuMs = res.CpuSeconds * 1e3;
  const bool exited = !res.TimedOut && res.ExitStatus >= 0 && res.ExitStatus < 128;
  std::printf(
      "peers=%d sent=%d connect_failed=%d reports=%d unique=%zu dup=%d "
      "foreign=%d lost=%d span_ms=%.1f cpu_ms=%.1f cpu_us_per_report=%.1f "
      "exit=%d\n",
      peers, done, failed, total, seen.size(), dup, foreign, done - static_cast<int>(seen.size()),
      (last - t0) * 1e3, cpuMs, total > 0 ? cpuMs * 1e3 / total : 0.0,
      exited ? res.ExitStatus : -1);
  return 0;
}

// A program run with its stdout read here, on a thread of its own, as fast
// as it comes, into memory (about as quick a reader as cat; the launcher of
// the tests took several times longer), stdin and stderr on /dev/null.
// Times are seconds since the start.
class QuickReader {
 public:
  // Room for roomMiB of output (a burst of large answers makes 100 MiB of
  // text), touched in full first so that reading costs no page faults, kept
  // out of the child (else every page would fault again once written after
  // the fork), in huge pages where the system has them (reading into 4 KiB
  // pages took twice as long as cat).
  QuickReader(const std::vector<std::string>& argv, size_t roomMiB) : room_(roomMiB << 20) {
    void* room = ::mmap(nullptr, room_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED || ::madvise(room, room_, MADV_DONTFORK) != 0) Die("mmap");
    (void)::madvise(room, room_, MADV_HUGEPAGE);
    out_ = static_cast<char*>(room);
    std::memset(out_, 0, room_);
    t0_ = Clock::now();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(p[1], 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    fd_ = p[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);  // the reader's end only
    reader_ = std::thread([this] { ReadAll(); });
  }
  ~QuickReader() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
    ::munmap(out_, room_);
  }
  QuickReader(const QuickReader&) = delete;
  QuickReader& operator=(const QuickReader&) = delete;

  double Elapsed() const { return MsSince(t0_, Clock::now()) / 1e3; }
  // Waits until stdout holds text (true), or it ended or seconds passed;
  // After is then the last time before the text came that stdout was found
  // empty: the text was written after it.
  bool WaitFor(const std::string& text, double seconds, double& after) {
    const double until = Elapsed() + seconds;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock_);
        const size_t at = std::string_view(out_, size_).find(text);
        if (at != std::string_view::npos) {
          for (const Chunk& r : reads_)
            if (r.End > at) {
              after = r.EmptyBefore;
              break;
            }
          return true;
        }
        if (done_) return false;
      }
      if (Elapsed() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Waits for the end of the output (killing the program after seconds) and
  // of the program: when its output ended, at most, and whether it ended by
  // itself with 0.
  bool Finish(double seconds, double& endedAt) {
    const double until = Elapsed() + seconds;
    bool killed = false;
    while (!done_.load()) {
      if (!killed && Elapsed() > until) {
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    reader_.join();
    endedAt = endedAt_;
    int status = 0;
    rusage ru{};
    ::wait4(pid_, &status, 0, &ru);
    pid_ = -1;
    cpuMs_ = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
    faults_ = ru.ru_minflt + ru.ru_majflt;
    return !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // After Finish: the program's CPU time and page faults, its output, and
  // the offset of the first byte read after t.
  double CpuMs() const { return cpuMs_; }
  long Faults() const { return faults_; }
  std::string_view Out() const { return {out_, size_}; }
  size_t FirstReadAfter(double t) const {
    for (const Chunk& r : reads_)
      if (r.At > t) return r.End - r.Bytes;
    return size_;
  }

 private:
  struct Chunk {
    size_t End, Bytes;
    double At, EmptyBefore;  // when read; when stdout was last found empty before
  };
  void ReadAll() {
    double empty = 0;
    for (;;) {
      const double before = Elapsed();
      if (room_ - size_ < kReadBytes) Die("output beyond the room for it");
      const ssize_t n = ::read(fd_, out_ + size_, kReadBytes);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Found empty: what comes next was written later. Looked at again
        // every millisecond, so that this time stays close.
        empty = before;
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, 1);
        continue;
      }
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        size_ += static_cast<size_t>(n);
        reads_.push_back({size_, static_cast<size_t>(n), Elapsed(), empty});
      }
      if (static_cast<size_t>(n) < kReadBytes) empty = before;
    }
    endedAt_ = Elapsed();
    done_ = true;
  }
  static constexpr size_t kReadBytes = size_t{1} << 20;

  size_t room_;
  Clock::time_point t0_;
  pid_t pid_ = -1;
  int fd_ = -1;
  char* out_ = nullptr;
  std::mutex lock_;
  size_t size_ = 0;  // under lock_ while reading
  std::vector<Chunk> reads_;
  double endedAt_ = 0;
  double cpuMs_ = 0;
  long faults_ = 0;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// A storm at the end of a wait: peers connect at RATE a second from 300 ms
// before the end of a WAITMS wait until the tool stops listening (at most
// 2 s longer); every other one sends 16 bytes at once, the rest send
// nothing. lost counts the tokens sent and acknowledged 100 ms or more
// before the end that no report shows; late_ms is how long after the wait
// the run ended, at most (the wait began after the send line was written).
int TcpStorm(const char* ambrel, int bindPort, int sinkPort, int rate, int waitMs) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;  // the tool inherits it too
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Read as it comes, so that the send line's time is known within a
  // millisecond or so (the tests' launcher may only know that stdout was
  // empty before the title).
  QuickReader run({ambrel, "-a", "127.0.0.1", "-p", std::to_string(sinkPort), "-d", "hello", "-b",
                   std::to_string(bindPort), "-w", std::to_string(waitMs)},
                  64);
  double sentAfter = 0;
  if (!run.WaitFor(" hello\n", 10, sentAfter)) Die("no send line");
  const double waitEnd = sentAfter + waitMs / 1000.0;
  const double from = waitEnd - 0.3;
  while (run.Elapsed() < from) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  struct Peer {
    int Fd;
    bool Owed;
  };
  std::vector<Peer> peers;
  const sockaddr_in to = Loopback(bindPort);
  int refused = 0;
  for (long i = 0; run.Elapsed() < waitEnd + 2.0; ++i) {
    const double due = from + static_cast<double>(i) / rate;
    if (run.Elapsed() < due)
      std::this_thread::sleep_for(std::chrono::duration<double>(due - run.Elapsed()));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      if (++refused >= 3) break;  // the tool has stopped listening
      continue;
    }
    bool owed = false;
    if (i % 2 == 0) {
      char msg[32];  // 16 bytes: a storm stays far below a million peers
      std::snprintf(msg, sizeof(msg), "peer%06d-bench", static_cast<int>(peers.size() % 1000000));
      int unacked = -1;
      owed = ::send(fd, msg, 16, MSG_NOSIGNAL) == 16 && ::ioctl(fd, SIOCOUTQ, &unacked) == 0 &&
             unacked == 0 && run.Elapsed() <= waitEnd - 0.1;
    }
    peers.push_back({fd, owed});
  }
  const double stormEnd = run.Elapsed();
  double endedAt = 0;
  const bool exited = run.Finish(waitMs / 1000.0 + 10, endedAt);
  for (const Peer& p : peers) ::close(p.Fd);

  const std::string out(run.Out());
  std::set<long> reported;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string data;
    long id = -1;
    if (ReportData(out.substr(start, nl - start), 16, data) &&
        std::sscanf(data.c_str(), "peer%ld-bench", &id) == 1)
      reported.insert(id);
  }
  long owed = 0, lost = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i].Owed) continue;
    ++owed;
    if (reported.count(static_cast<long>(i)) == 0) ++lost;
  }
  std::printf("connections=%zu rate=%.0f owed=%ld lost=%ld late_ms=%.1f exit=%d\n", peers.size(),
              static_cast<double>(peers.size()) / (stormEnd - from), owed, lost,
              (endedAt - waitEnd) * 1e3, exited ? 0 : -1);
  return 0;
}

// Large datagrams at the end of a wait: 65507-byte datagrams to the bind
// port as fast as they go, for the last BURSTMS of a WAITMS wait (which
// began after the send line was written). late_ms is how long after the
// wait the run ended, at most; what it wrote after the wait (with the bytes
// read in the same read as the end) goes to TAILFILE, for a floor to write
// the same bytes.
int UdpDrain(const char* ambrel, int bindPort, int sinkPort, int waitMs, int burstMs,
             const char* tailFile) {
  QuickReader run({ambrel, "-u", "-a", "127.0.0.1", "-p", std::to_string(sinkPort), "-d", "x", "-b",
                   std::to_string(bindPort), "-w", std::to_string(waitMs)},
                  256);
  double sentAfter = 0;
  if (!run.WaitFor(" x\n", 10, sentAfter)) Die("no send line");
  const double waitEnd = sentAfter + waitMs / 1000.0;
  while (run.Elapsed() < waitEnd - burstMs / 1000.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(bindPort);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    Die("socket");
  std::string datagram(65507, '\0');
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7);
  long datagrams = 0;
  while (run.Elapsed() < waitEnd)
    if (::send(fd, datagram.data(), datagram.size(), 0) > 0) ++datagrams;
  ::close(fd);
  double endedAt = 0;
  const bool exited = run.Finish(30, endedAt);
  const std::string_view out = run.Out();
  const size_t from = run.FirstReadAfter(waitEnd);
  std::ofstream(tailFile, std::ios::binary)
      .write(out.data() + from, static_cast<std::streamsize>(out.size() - from));
  size_t reports = 0;
  for (size_t at = out.find("From IP:"); at != std::string_view::npos;
       at = out.find("From IP:", at + 1))
    ++reports;
  const bool dropped = out.find(" dropped, output too slow") != std::string_view::npos;
  std::printf(
      "datagrams=%ld reports=%zu dropped=%d out_bytes=%zu tail_bytes=%zu late_ms=%.1f "
      "cpu_ms=%.1f faults=%ld exit=%d\n",
      datagrams, reports, dropped ? 1 : 0, out.size(), out.size() - from, (endedAt - waitEnd) * 1e3,
      run.CpuMs(), run.Faults(), exited ? 0 : -1);
  return 0;
}

// A floor's run that writes FILE after a first line, read as UdpDrain reads
// the tool: ms is the time from that line to the end, at most.
int Replay(const char* floor, const char* file) {
  QuickReader run({floor, file}, 256);
  double start = 0;
  const bool started = run.WaitFor("drain\n", 10, start);
  double endedAt = 0;
  const bool exited = run.Finish(30, endedAt);
  std::printf("out_bytes=%zu ms=%.1f cpu_ms=%.1f faults=%ld exit=%d\n", run.Out().size(),
              started ? (endedAt - start) * 1e3 : -1.0, run.CpuMs(), run.Faults(),
              exited && started ? 0 : -1);
  return 0;
}

// RATE datagrams a second for MS milliseconds, 32 bytes each, numbered.
int UdpBurst(int port, long rate, int ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in to = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) Die("connect");
  const long total = rate * ms / 1000;
  long sent = 0, failed = 0;
  char msg[64];
  const auto t0 = Clock::now();
  const auto hardEnd = t0 + std::chrono::milliseconds(ms + 2000);
  while (sent + failed < total) {
    const auto now = Clock::now();
    if (now > hardEnd) break;
    const double el = std::chrono::duration<double>(now - t0).count();
    long due = std::min(total, static_cast<long>(el * static_cast<double>(rate)) + 1);
    while (sent + failed < due) {
      std::snprintf(msg, sizeof(msg), "%010ld-32-byte-datagram-pad!", sent + failed);
      if (::send(fd, msg, 32, 0) == 32)
        ++sent;
      else
        ++failed;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const double took = MsSince(t0, Clock::now());
  ::close(fd);
  std::printf("sent=%ld failed=%ld ms=%.1f\n", sent + failed, failed, took);
  return 0;
}

// Delivered share of a burst: from the tool's report lines, or from raw
// 32-byte records as a relay writes them.
int UdpCount(const std::string& kind, const char* file, long sent) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> records;
  if (kind == "raw") {
    for (size_t i = 0; i + 32 <= all.size(); i += 32) records.push_back(all.substr(i, 32));
  } else {
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      std::string data;
      if (ReportData(all.substr(start, nl - start), 32, data)) records.push_back(data);
      start = nl + 1;
    }
  }
  std::set<long> seen;
  long dup = 0, foreign = 0;
  for (auto& r : records) {
    char* end = nullptr;
    long seq = std::strtol(r.c_str(), &end, 10);
    if (r.size() != 32 || end != r.c_str() + 10 || seq < 0 || seq >= sent) {
      ++foreign;
      continue;
    }
    if (!seen.insert(seq).second) ++dup;
  }
  std::printf("delivered=%zu dup=%ld foreign=%ld share=%.4f\n", seen.size(), dup, foreign,
              sent > 0 ? static_cast<double>(seen.size()) / sent : 0.0);
  return 0;
}

// Every datagram that reaches 127.0.0.1:port, counted: those taken, and
// those the system dropped for want of room (SO_MEMINFO), so that the two
// add up to what was sent. Writes READYFILE once bound; ends IDLEMS after
// the last datagram, or after SECONDS.
int UdpTally(int port, const char* ready, int idleMs, int seconds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  int size = 64 << 20;  // the system caps it at rmem_max
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  std::ofstream(ready) << "bound\n";
  constexpr int kBatch = 64;
  static char bufs[kBatch][2048];
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i], sizeof(bufs[i])};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long received = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  bool started = false;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, started ? idleMs : 200) <= 0) {
      if (started) break;
      continue;
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      received += n;
      started = true;
    }
  }
  uint32_t mem[SK_MEMINFO_VARS]{};
  socklen_t len = sizeof(mem);
  const long drops =
      ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 ? mem[SK_MEMINFO_DROPS] : -1;
  ::close(fd);
  std::printf("received=%ld drops=%ld\n", received, drops);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: see the head of bench/benchpeer.cpp\n");
  return 2;
}

// How long after a reply a command that ends on it takes to end: RUNS
// runs of CMD ("{port}" in its arguments: the port of a destination this
// program holds; stdin from STDIN, stdout and stderr to /dev/null). The
// destination answers the first data at once ("re", on the connection or to
// the datagram's source) and then, over TCP, shuts its side (tcp-open: keeps
// it open, as a server that waits for the next request) and closes once
// the command has ended. One line a run: ms from that send to the
// command's end (its pidfd readable), or nan.
int ReplyEnd(int type, bool keepOpen, int runs, const char* in, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int dest = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (dest < 0) Die("socket");
  sockaddr_in sa = Loopback(0);
  if (::bind(dest, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  if (type == SOCK_STREAM && ::listen(dest, 16) != 0) Die("listen");
  socklen_t len = sizeof(sa);
  ::getsockname(dest, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  std::vector<std::string> args;
  for (char** a = argv; *a != nullptr; ++a) {
    std::string arg = *a;
    if (arg == "{port}") arg = port;
    args.push_back(arg);
  }
  for (int r = 0; r < runs; ++r) {
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      const int fd = ::open(in, O_RDONLY);
      const int null = ::open("/dev/null", O_WRONLY);
      if (fd < 0 || null < 0) ::_exit(127);
      ::dup2(fd, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      ::execvp(av[0], av.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int conn = -1;
    bool replied = false;
    Clock::time_point at{};
    char buf[4096];
    while (!replied && Clock::now() < deadline) {
      pollfd p{conn >= 0 ? conn : dest, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (type == SOCK_STREAM && conn < 0) {
        conn = ::accept4(dest, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = ::recvfrom(conn >= 0 ? conn : dest, buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n == 0) break;
      if (n < 0) continue;
      at = Clock::now();
      if (conn >= 0) {
        (void)::send(conn, "re", 2, MSG_NOSIGNAL);
        if (!keepOpen) ::shutdown(conn, SHUT_WR);
      } else {
        (void)::sendto(dest, "re", 2, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
      replied = true;
    }
    // The end as the system tells it: a pidfd turns readable when the
    // command has ended (a busy look at waitpid took a core from it).
    int status = 0;
    pid_t done = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    while (done == 0 && Clock::now() < deadline + std::chrono::seconds(10)) {
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        (void)::poll(&p, 1, 100);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      done = ::waitpid(pid, &status, WNOHANG);
    }
    if (pidfd >= 0) ::close(pidfd);
    const auto end = Clock::now();
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (conn >= 0) ::close(conn);
    if (type == SOCK_DGRAM) {  // anything left over goes with this run
      while (::recv(dest, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      }
    }
    if (replied && done == pid)
      std::printf("%.3f\n", MsSince(at, end));
    else
      std::printf("nan\n");
    std::fflush(stdout);
  }
  ::close(dest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "free-port" && argc == 3) {
    Proto(argv[2]);  // free for both protocols in any case
    const int port = ts::FreePort();
    if (port == 0) Die("no free port");
    std::printf("%d\n", port);
    return 0;
  }
  if (cmd == "sink" && argc == 5)
    return Sink(Proto(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "wait-bound" && argc == 5)
    return WaitBound(Proto(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "wait-text" && argc == 5) return WaitText(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "after-send" && argc == 7)
    return AfterSend(argv[2], Proto(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
  if (cmd == "tcp-answers" && argc == 7)
    return TcpAnswers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::atoi(argv[6]));
  if (cmd == "tcp-storm" && argc == 7)
    return TcpStorm(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]));
  if (cmd == "udp-drain" && argc == 8)
    return UdpDrain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]), argv[7]);
  if (cmd == "replay" && argc == 4) return Replay(argv[2], argv[3]);
  if (cmd == "udp-burst" && argc == 5)
    return UdpBurst(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]));
  if (cmd == "udp-count" && argc == 5) return UdpCount(argv[2], argv[3], std::atol(argv[4]));
  if (cmd == "udp-tally" && argc == 6)
    return UdpTally(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (cmd == "answer-bind" && argc == 5)
    return AnswerBind(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "syn-drop" && argc == 4) return SynDrop(std::atoi(argv[2]), std::atoi(argv[3]));
  if (cmd == "reply-end" && argc > 6 && std::string(argv[5]) == "::")
    return ReplyEnd(Proto(std::string(argv[2]) == "tcp-open" ? "tcp" : argv[2]),
                    std::string(argv[2]) == "tcp-open", std::atoi(argv[3]), argv[4], argv + 6);
  return Usage();
}
