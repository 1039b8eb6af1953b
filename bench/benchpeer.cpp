// Peers, sinks and counters for bench/run.sh. Every address is 127.0.0.1 and
// every loop ends by a count or a deadline, so a stuck peer cannot hang a run.
//
//   benchpeer free-port tcp|udp
//   benchpeer sink tcp|udp PORT SECONDS
//   benchpeer wait-bound tcp|udp PORT MS
//   benchpeer wait-text FILE TEXT MS
//   benchpeer after-send AMBREL tcp|udp BINDPORT WAITMS RUNS
//   benchpeer tcp-answers AMBREL BINDPORT SINKPORT PEERS WAITMS
//   benchpeer udp-burst PORT RATE MS
//   benchpeer udp-count ambrel|raw FILE SENT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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

int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) Die("socket");
  sockaddr_in sa = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("bind");
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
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

// True once /proc lists PORT as bound (UDP) or listening (TCP).
bool PortBound(int type, int port) {
  std::ifstream in(type == SOCK_STREAM ? "/proc/net/tcp" : "/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof(want), ":%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3)
      continue;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr || std::strcmp(colon, want) != 0) continue;
    if (type == SOCK_DGRAM || state == 0x0A) return true;
  }
  return false;
}

int WaitBound(int type, int port, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (PortBound(type, port)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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
  std::fprintf(stderr, "benchpeer: \"%s\" not in %s after %d ms\n",
               text.c_str(), file, ms);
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
  const std::string bind = std::to_string(bindPort);
  const std::string wait = std::to_string(waitMs);
  for (int r = 0; r < runs; ++r) {
    pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(ambrel, ambrel, type == SOCK_DGRAM ? "-u" : "-t", "-a", "127.0.0.1",
              "-p", port.c_str(), "-d", "hello", "-b", bind.c_str(), "-w",
              wait.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs + 5000);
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
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto end = Clock::now();
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (conn >= 0) ::close(conn);
    if (arrived && done == pid)
      std::printf("%.3f\n", MsSince(at, end) - waitMs);
    else
      std::printf("nan\n");
  }
  ::close(dest);
  return 0;
}

// 1..PEERS connect to the tool's bind port during one wait, each sends 16
// bytes of its own and closes. Counts the reports on the tool's stdout.
int TcpAnswers(const char* ambrel, int bindPort, int sinkPort, int peers,
               int waitMs) {
  ::signal(SIGPIPE, SIG_IGN);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  const std::string bind = std::to_string(bindPort);
  const std::string sink = std::to_string(sinkPort);
  const std::string wait = std::to_string(waitMs);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(ambrel, ambrel, "-a", "127.0.0.1", "-p", sink.c_str(), "-d", "hello",
            "-b", bind.c_str(), "-w", wait.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs + 5000);
  std::string pending;
  std::vector<std::string> lines;
  std::vector<Clock::time_point> stamps;
  bool eof = false;
  auto pump = [&](int timeoutMs) {
    pollfd p{out[0], POLLIN, 0};
    if (eof || ::poll(&p, 1, timeoutMs) <= 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n == 0) eof = true;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    const auto now = Clock::now();
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl));
      stamps.push_back(now);
      pending.erase(0, nl + 1);
    }
  };
  // The send line comes after the bind and before the wait starts.
  auto sent = [&] {
    for (auto& l : lines)
      if (l.rfind("TCP (", 0) == 0) return true;
    return false;
  };
  while (!eof && !sent() && Clock::now() < deadline) pump(50);

  const auto t0 = Clock::now();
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
    pump(0);
  }
  for (auto& c : conns) ::close(c.fd);

  // Every expected report in, or the tool has ended.
  auto reports = [&] {
    int n = 0;
    for (auto& l : lines) n += l.rfind("From IP:", 0) == 0;
    return n;
  };
  while (!eof && reports() < done && Clock::now() < deadline) pump(50);
  while (!eof && Clock::now() < deadline) pump(50);  // later duplicates too
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);

  std::set<std::string> seen;
  int total = 0, dup = 0, foreign = 0;
  Clock::time_point last = t0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string data;
    if (!ReportData(lines[i], 16, data)) continue;
    ++total;
    last = stamps[i];
    if (data.size() != 16 || data.rfind("peer", 0) != 0) {
      ++foreign;
      continue;
    }
    if (!seen.insert(data).second) ++dup;
  }
  const double cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                       (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf(
      "peers=%d sent=%d connect_failed=%d reports=%d unique=%zu dup=%d "
      "foreign=%d lost=%d span_ms=%.1f cpu_ms=%.1f cpu_us_per_report=%.1f "
      "exit=%d\n",
      peers, done, failed, total, seen.size(), dup, foreign,
      done - static_cast<int>(seen.size()), MsSince(t0, last), cpuMs,
      total > 0 ? cpuMs * 1e3 / total : 0.0,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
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
      if (::send(fd, msg, 32, 0) == 32) ++sent; else ++failed;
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
  std::printf("delivered=%zu dup=%ld foreign=%ld share=%.4f\n", seen.size(), dup,
              foreign, sent > 0 ? static_cast<double>(seen.size()) / sent : 0.0);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: see the head of bench/benchpeer.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "free-port" && argc == 3) {
    std::printf("%d\n", FreePort(Proto(argv[2])));
    return 0;
  }
  if (cmd == "sink" && argc == 5) return Sink(Proto(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "wait-bound" && argc == 5)
    return WaitBound(Proto(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "wait-text" && argc == 5) return WaitText(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "after-send" && argc == 7)
    return AfterSend(argv[2], Proto(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
  if (cmd == "tcp-answers" && argc == 7)
    return TcpAnswers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::atoi(argv[6]));
  if (cmd == "udp-burst" && argc == 5)
    return UdpBurst(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]));
  if (cmd == "udp-count" && argc == 5) return UdpCount(argv[2], argv[3], std::atol(argv[4]));
  return Usage();
}
