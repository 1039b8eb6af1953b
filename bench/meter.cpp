// Measuring side of bench/run.sh: paired runs with the resource use of each
// child, and UDP load against a receiver. Every address is 127.0.0.1 and
// every loop ends by a count or a deadline.
//
//   meter paired ROUNDS WARMUP :: NAME [<FILE] CMD ARG... :: NAME ...
//       Runs the commands in turn, ROUNDS times (order reversed every other
//       round, WARMUP rounds first and not kept), stdout and stderr to
//       /dev/null, stdin from FILE or /dev/null. One line per run:
//       NAME ROUND WALL_MS MINFLT MAJFLT MAXRSS_KIB USER_MS SYS_MS STATUS
//       (faults taken before the exec are not counted)
//
//   meter udp-load PORT SIZE COUNT RATE RXCPU TXCPU OUT :: CMD ARG...
//       Starts CMD (a receiver bound to PORT, pinned to RXCPU, stdout to OUT),
//       waits for its send line, then from TXCPU sends COUNT numbered
//       datagrams of SIZE bytes to PORT, RATE a second (0: as fast as
//       sendmmsg goes). Waits for CMD to end, counts the distinct numbers
//       reported in OUT (text or JSON Lines) and prints one line of
//       key=value. A CPU of -1: not pinned.
//
// The parent stays small: a child's peak RSS, as the kernel keeps it, is at
// least what it had when forked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "meter: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void SleepUs(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double Ms(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) Die("sched_setaffinity");
}

struct Command {
  std::string name;
  const char* input = "/dev/null";
  std::vector<char*> argv;
};

// Forks and execs. The child reports the page faults it took before exec
// (copies of the parent's pages) through a pipe, so that only the command's
// own are counted.
struct Child {
  pid_t pid = -1;
  int faultsPipe = -1;
};

Child Launch(char* const* argv, const char* input, const char* output, int cpu) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe2");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int in = open(input, O_RDONLY);
    int out = open(output ? output : "/dev/null", O_WRONLY);
    int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof(set), &set);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long pre[2] = {ru.ru_minflt, ru.ru_majflt};
    (void)!write(fds[1], pre, sizeof(pre));
    execv(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Faults the child took before its exec.
void PreExecFaults(Child& c, long& minflt, long& majflt) {
  long pre[2] = {0, 0};
  if (c.faultsPipe >= 0) {
    if (read(c.faultsPipe, pre, sizeof(pre)) != static_cast<ssize_t>(sizeof(pre)))
      pre[0] = pre[1] = 0;
    close(c.faultsPipe);
    c.faultsPipe = -1;
  }
  minflt = pre[0];
  majflt = pre[1];
}

volatile sig_atomic_t g_child = 0;
void OnAlarm(int) {
  if (g_child > 0) kill(g_child, SIGKILL);
}

// Waits for pid (a blocking wait, so the wall time has no polling step in
// it); killed after seconds.
int Reap(pid_t pid, unsigned seconds, rusage& ru) {
  g_child = pid;
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(seconds);
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  alarm(0);
  g_child = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int Paired(int rounds, int warmup, std::vector<Command>& cmds) {
  for (int r = -warmup; r < rounds; ++r) {
    for (size_t k = 0; k < cmds.size(); ++k) {
      const size_t i = (r & 1) ? cmds.size() - 1 - k : k;
      Command& c = cmds[i];
      const double t0 = NowMs();
      Child child = Launch(c.argv.data(), c.input, nullptr, -1);
      rusage ru{};
      const int status = Reap(child.pid, 30, ru);
      const double wall = NowMs() - t0;
      long preMin = 0, preMaj = 0;
      PreExecFaults(child, preMin, preMaj);
      if (r < 0) continue;
      std::printf("%s %d %.4f %ld %ld %ld %.3f %.3f %d\n", c.name.c_str(), r, wall,
                  ru.ru_minflt - preMin, ru.ru_majflt - preMaj, ru.ru_maxrss, Ms(ru.ru_utime),
                  Ms(ru.ru_stime), status);
    }
  }
  return 0;
}

// True once the file holds text in its first 64 KiB.
bool FileHas(const char* path, std::string_view text) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  std::string head(65536, '\0');
  ssize_t n = read(fd, head.data(), head.size());
  close(fd);
  return n > 0 &&
         std::string_view(head.data(), static_cast<size_t>(n)).find(text) != std::string_view::npos;
}

// Datagram i: its number in 10 digits, then filler up to size bytes.
void FillDatagram(char* p, size_t size, long i) {
  char num[16];
  std::snprintf(num, sizeof(num), "%010ld", i);
  std::memset(p, 'x', size);
  std::memcpy(p, num, std::min<size_t>(10, size));
  if (size > 10) p[10] = '-';
}

struct Sent {
  long count = 0;
  double ms = 0;
};

// count datagrams; paced at rate a second, or as fast as possible if rate is 0.
Sent SendDatagrams(int port, size_t size, long count, long rate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) Die("connect");
  constexpr int kBatch = 64;
  std::vector<char> buf(kBatch * size);
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  Sent s;
  const double t0 = NowMs();
  const double hardEnd =
      t0 + (rate > 0 ? 1000.0 * static_cast<double>(count) / static_cast<double>(rate) : 0) + 10000;
  while (s.count < count) {
    const double now = NowMs();
    if (now > hardEnd) break;
    long due = count;
    if (rate > 0)
      due = std::min(count, static_cast<long>((now - t0) * static_cast<double>(rate) / 1e3) + 1);
    if (due <= s.count) {
      SleepUs(50);
      continue;
    }
    const int n = static_cast<int>(std::min<long>(kBatch, due - s.count));
    for (int i = 0; i < n; ++i) {
      char* p = buf.data() + static_cast<size_t>(i) * size;
      FillDatagram(p, size, s.count + i);
      iov[i] = {p, size};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int k = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (k < 0) {
      // A refusal reports an earlier datagram that found no socket.
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) continue;
      Die("sendmmsg");
    }
    s.count += k;
  }
  s.ms = NowMs() - t0;
  close(fd);
  return s;
}

struct Counted {
  long reports = 0, delivered = 0, dup = 0, foreign = 0;
};

// The report lines of a receiver: "From IP:a Port:p DATA HEX", or with -j
// {"event":"answer",...,"text":"DATA",...}. The first ten bytes of DATA are
// the datagram's number.
Counted CountReports(const char* path, long sent) {
  Counted c;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return c;
  struct stat st {};
  fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    close(fd);
    return c;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) Die("mmap");
  const std::string_view all(static_cast<const char*>(map), size);
  std::vector<bool> seen(static_cast<size_t>(std::max(sent, 1L)), false);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    const std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    size_t sp = std::string_view::npos;
    if (line.substr(0, 8) == "From IP:") {
      const size_t p = line.find(" Port:");
      sp = p == std::string_view::npos ? p : line.find(' ', p + 6);
    } else if (line.substr(0, 18) == R"({"event":"answer",)") {
      sp = line.find(R"(,"text":")");
      if (sp != std::string_view::npos) sp += 8;  // the quote before DATA
    } else {
      continue;
    }
    ++c.reports;
    if (sp == std::string_view::npos || line.size() < sp + 11) {
      ++c.foreign;
      continue;
    }
    long seq = 0;
    bool ok = true;
    for (size_t i = sp + 1; i < sp + 11; ++i) {
      if (line[i] < '0' || line[i] > '9') ok = false;
      seq = seq * 10 + (line[i] - '0');
    }
    if (!ok || seq >= sent) {
      ++c.foreign;
      continue;
    }
    if (seen[static_cast<size_t>(seq)]) {
      ++c.dup;
    } else {
      seen[static_cast<size_t>(seq)] = true;
      ++c.delivered;
    }
  }
  munmap(map, size);
  return c;
}

int UdpLoad(int port, size_t size, long count, long rate, int rxCpu, int txCpu, const char* out,
            std::vector<char*>& argv) {
  // Emptied here, before the receiver starts: what a previous run left in it
  // must not pass for this run's send line.
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die(out);
  close(fd);
  const double t0 = NowMs();
  Child child = Launch(argv.data(), "/dev/null", out, rxCpu);
  // The send line comes after the bind; valgrind needs a while to get there.
  bool ready = false;
  while (!ready && NowMs() < t0 + 20000) {
    ready = FileHas(out, "UDP (") || FileHas(out, R"({"event":"send")");
    if (!ready) SleepUs(1000);
  }
  Sent s;
  if (ready) {
    Pin(txCpu);
    s = SendDatagrams(port, size, count, rate);
  }
  rusage ru{};
  const int status = Reap(child.pid, 60, ru);
  long preMin = 0, preMaj = 0;
  PreExecFaults(child, preMin, preMaj);
  const Counted c = CountReports(out, s.count);
  const double cpu = Ms(ru.ru_utime) + Ms(ru.ru_stime);
  std::printf(
      "sent=%ld send_ms=%.1f reports=%ld delivered=%ld dup=%ld foreign=%ld share=%.5f "
      "user_ms=%.2f sys_ms=%.2f cpu_us_per_dgram=%.3f status=%d\n",
      s.count, s.ms, c.reports, c.delivered, c.dup, c.foreign,
      s.count > 0 ? static_cast<double>(c.delivered) / static_cast<double>(s.count) : 0.0,
      Ms(ru.ru_utime), Ms(ru.ru_stime),
      c.delivered > 0 ? cpu * 1e3 / static_cast<double>(c.delivered) : 0.0, status);
  return ready ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: see the head of bench/meter.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "paired" && argc > 5) {
    std::vector<Command> cmds;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "::") == 0) {
        if (i + 2 >= argc) return Usage();
        if (!cmds.empty()) cmds.back().argv.push_back(nullptr);
        cmds.emplace_back();
        cmds.back().name = argv[++i];
        if (argv[i + 1][0] == '<') cmds.back().input = argv[++i] + 1;
        continue;
      }
      if (cmds.empty()) return Usage();
      cmds.back().argv.push_back(argv[i]);
    }
    if (cmds.empty()) return Usage();
    cmds.back().argv.push_back(nullptr);
    return Paired(std::atoi(argv[2]), std::atoi(argv[3]), cmds);
  }
  if (cmd == "udp-load" && argc > 10 && std::strcmp(argv[9], "::") == 0) {
    std::vector<char*> rx(argv + 10, argv + argc);
    rx.push_back(nullptr);
    const long size = std::atol(argv[3]);
    if (size < 11 || size > 65507) return Usage();
    return UdpLoad(std::atoi(argv[2]), static_cast<size_t>(size), std::atol(argv[4]),
                   std::atol(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]), argv[8], rx);
  }
  return Usage();
}
