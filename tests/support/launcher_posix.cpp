#include "launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "system_sockets.h"
#include "timing.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// The file exec would run for name: as given when it holds a slash, else
// found on PATH.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::istringstream dirs(search == nullptr || *search == '\0' ? "/usr/bin:/bin" : search);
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
            const std::vector<PortHold*>& holds, bool nonBlockingOut, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2], execPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  // The mode belongs to the open pipe, which the child's stdout shares.
  if (nonBlockingOut) fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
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
    // default a shell gives it, or a broken pipe could never end it here,
    // and interrupts would not reach a suite started in the background.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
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
  if (pid > 0) setpgid(pid, pid);          // either side may get there first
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

// Whether /proc/net still lists any of these sockets.
bool AnyListed(const std::set<unsigned long>& inodes) {
  for (const char* proto : {"tcp", "udp"})
    for (const NetSocket& s : NetSockets(proto))
      if (inodes.count(s.Inode)) return true;
  return false;
}

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const RunOptions& opts)
    : opts_(opts) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv;
  if (!opts.Program.empty()) {
    argv.push_back(opts.Program);
  } else {
    argv = ToolCommand(opts.ToolPath);
  }
  const std::string file = ResolveProgram(argv[0]);
  if (!opts.Argv0.empty() && (!opts.Program.empty() || !UnderEmulator())) argv[0] = opts.Argv0;
  argv.insert(argv.end(), args.begin(), args.end());
  const std::set<unsigned long> held = HeldInodes(opts.Holds);
  start_ = Clock::now();
  stdoutHeld_ = opts.HoldStdout;
  pid_ = Spawn(file, argv, opts.Holds, opts.NonBlockingStdout, outFd_, errFd_);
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
    const bool slow = i == 0 && opts_.StdoutReadPauseMs > 0 && !ended;
    ssize_t got;
    do {
      got = read(fds[i], buf.data(), slow ? std::min<size_t>(buf.size(), 4096) : buf.size());
    } while (got < 0 && errno == EINTR);
    if (slow && got > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(opts_.StdoutReadPauseMs));
    if (got <= 0) {
      if (got == 0)
        open[i] = false;
      else if (i == 0)
        drained = before;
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
      if (open[i] && (i != 0 || !stdoutHeld_)) {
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

bool BackgroundRun::WaitForOut(const std::function<bool(const std::string&)>& fn, int timeoutMs) {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock_);
        return fn(out_);
      },
      timeoutMs);
}

bool BackgroundRun::WaitForOut(const std::string& text, int timeoutMs) {
  return WaitForOut([&](const std::string& out) { return out.find(text) != std::string::npos; },
                    timeoutMs);
}

std::string BackgroundRun::Out() {
  std::lock_guard<std::mutex> g(lock_);
  return out_;
}

double BackgroundRun::Elapsed() const { return SecondsSince(start_); }

BackgroundRun::Stamp BackgroundRun::StampAt(size_t offset) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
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

std::optional<BackgroundRun::Stamp> BackgroundRun::WaitForStamp(const std::string& text,
                                                                int timeoutMs) {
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
  if (WIFEXITED(status)) {
    result_.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.ExitStatus = 128 + WTERMSIG(status);
    result_.Signal = WTERMSIG(status);
  }
  result_.CpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  result_.PeakRssKiB = ru.ru_maxrss;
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

}  // namespace testing_support
