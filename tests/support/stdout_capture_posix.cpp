/*
 * Both classes redirect descriptor 1 with dup2 and keep a dup of the original to put back in
 * Finish. Finish sets saved_ to -1, so later calls and the destructor return the text already
 * gathered. StdoutCapture writes to an unnamed temporary file that is read back at the end.
 * StdoutPipe writes to a pipe whose reader thread may start late.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

StdoutCapture::StdoutCapture() {
  // Flushing first keeps stdio text buffered before the swap out of the capture.
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_ = ::dup(STDOUT_FILENO);
  if (file_ != nullptr) ::dup2(::fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return text_;
  // Text still in stdout's buffer goes into the file before descriptor 1 is restored.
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
  // If pipe2 fails, nothing is redirected and saved_ stays -1, so Finish returns empty text.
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
  // Starts the reader if the test never did, so the join below has a thread and the pipe's
  // contents are still collected.
  StartReading();
  reader_.join();
  ::close(static_cast<int>(read_));
  return text_;
}

}  // namespace testing_support
