// Standard output of this process, captured for code under test that
// prints here: to a file, or to a pipe that may be left unread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace testing_support {

// Collects what is written to file descriptor 1 while it lives (for code
// under test that prints in this process).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores stdout and returns what was written; later calls return the
  // same text.
  std::string Finish();

 private:
  std::FILE* file_ = nullptr;
  std::intptr_t saved_ = -1;  // the saved stdout: a descriptor or a Windows handle
  std::string text_;
};

// Points standard output at a pipe while it lives. Nothing reads the pipe
// before StartReading(), so writes stall once it is full, as with a reader
// that has stopped reading.
class StdoutPipe {
 public:
  StdoutPipe();
  ~StdoutPipe();
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  // Starts reading the pipe (on a thread of its own).
  void StartReading();
  // Restores stdout and returns everything that went through the pipe;
  // later calls return the same text.
  std::string Finish();

 private:
  // Descriptors, or Windows handles.
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
  std::intptr_t saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
