// Running the tool under test, or another program, in the background with
// its output collected as it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "tool_under_test.h"

namespace testing_support {

struct RunResult {
  std::string Out;        // everything written to stdout
  std::string Err;        // everything written to stderr
  int ExitStatus = -1;    // exit code, or 128+signal when killed
  int Signal = 0;         // the signal that ended it; 0 if it exited
  bool TimedOut = false;  // killed by the harness
  double Seconds = 0;     // from the start to the end, as seen from here
  double CpuSeconds = 0;  // user + system time of the process
  long PeakRssKiB = 0;    // its peak resident size (not of what it started)
};

struct RunOptions {
  int TimeoutMs = Scaled(20000);  // kill the program after this long
  bool CloseStdoutAfterFirstByte = false;
  // Stdout's write end in non-blocking mode, as a parent may leave a pipe
  // it shares.
  bool NonBlockingStdout = false;
  // Nothing reads stdout until ReadStdout(), as a reader that has stopped.
  bool HoldStdout = false;
  // A slow reader: after each read of stdout (at most 4 KiB), a pause.
  int StdoutReadPauseMs = 0;
  std::string Program;           // runs this program (socat, sh) instead of the tool
  std::string ToolPath;          // the tool from this path instead of ToolBin()
  std::string Argv0;             // argv[0] as the program sees it (ignored under an
                                 // emulator, which sets it itself)
  std::vector<PortHold*> Holds;  // held until the program is exec'd
};

// A program started in the background (the tool, under the emulator if one
// is set, unless opts.Program says otherwise) in a process group of its own,
// with stdout and stderr collected as they arrive, so a test can act once a
// line has appeared. opts.TimeoutMs bounds the whole run: the group is killed
// then, and in any case when the object goes away.
class BackgroundRun {
 public:
  explicit BackgroundRun(const std::vector<std::string>& args, const RunOptions& opts = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  int Pid() const { return pid_; }
  // Waits until fn(stdout so far) is true, or timeoutMs; returns fn's last value.
  bool WaitForOut(const std::function<bool(const std::string&)>& fn, int timeoutMs);
  // Waits until stdout holds text.
  bool WaitForOut(const std::string& text, int timeoutMs);
  std::string Out();
  // Seconds since the start.
  double Elapsed() const;
  std::chrono::steady_clock::time_point Started() const { return start_; }

  // When some output was written, in seconds since the start: the program
  // wrote it after After (stdout had been read empty then) and this process
  // had read it by Seen. A wait that starts once a line is out ends after
  // After + its length: a bound that holds however late Seen is.
  struct Stamp {
    double After = 0;
    double Seen = 0;
  };
  // Of the first occurrence of text on stdout; nullopt if it is not there.
  std::optional<Stamp> StampOf(const std::string& text);
  // Of the byte of stdout at offset (which must have arrived).
  Stamp StampAt(size_t offset);
  // Waits until stdout holds text and returns its stamp.
  std::optional<Stamp> WaitForStamp(const std::string& text, int timeoutMs);

  // Starts reading stdout, held by RunOptions::HoldStdout.
  void ReadStdout() { stdoutHeld_ = false; }
  // Waits up to timeoutMs for the program to end.
  bool Exited(int timeoutMs);
  // Ends the program and anything it started.
  void Kill();
  // Waits for the end (killing the group at opts.TimeoutMs) and returns
  // everything; Seconds is the time from the start to the end, however late
  // Finish() is called.
  RunResult Finish();

 private:
  struct Chunk {
    size_t End = 0;  // stdout size once this chunk was in
    Stamp When;
  };
  void Reader();
  void KillGroup();
  RunOptions opts_;
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;  // readable once the program has ended
  std::chrono::steady_clock::time_point start_;
  std::mutex lock_;
  std::string out_, err_;
  std::vector<Chunk> chunks_;
  bool timedOut_ = false;
  double endedAt_ = -1;  // the end, seen from here
  std::atomic<bool> readerDone_{false};
  std::atomic<bool> stdoutHeld_{false};
  std::thread reader_;
  bool reaped_ = false;
  bool finished_ = false;
  RunResult result_;
};

// opts with port held for the run's program.
RunOptions Holding(PortHold& port, RunOptions opts = {});

// Runs the tool with args to its end; collects stdout and stderr separately.
RunResult RunAmbrel(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace testing_support
