#include "stdout_capture.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace testing_support {

// The tool writes to the handle that GetStdHandle() gives at each write, so
// the capture swaps that handle for a temporary file's.
StdoutCapture::StdoutCapture() {
  char dir[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof(dir), dir);
  if (n == 0 || n > sizeof(dir) || ::GetTempFileNameA(dir, "amb", 0, path) == 0) return;
  HANDLE h = ::CreateFileA(
      path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  file_ = fd < 0 ? nullptr : ::_fdopen(fd, "w+b");
  if (file_ == nullptr) {
    if (fd >= 0)
      ::_close(fd);
    else
      ::CloseHandle(h);
    return;
  }
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  ::SetStdHandle(STD_OUTPUT_HANDLE, h);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (file_ == nullptr) return text_;
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  saved_ = -1;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
  std::fclose(file_);  // closes the handle: the file goes
  file_ = nullptr;
  return text_;
}

// The same swap of the handle, to an anonymous pipe's writing end.
StdoutPipe::StdoutPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return;
  read_ = reinterpret_cast<std::intptr_t>(r);
  write_ = reinterpret_cast<std::intptr_t>(w);
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  ::SetStdHandle(STD_OUTPUT_HANDLE, w);
}

StdoutPipe::~StdoutPipe() { Finish(); }

void StdoutPipe::StartReading() {
  if (read_ == -1 || reader_.joinable()) return;
  reader_ = std::thread([this] {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(reinterpret_cast<HANDLE>(read_), buf, sizeof(buf), &n, nullptr) && n > 0)
      text_.append(buf, n);
  });
}

std::string StdoutPipe::Finish() {
  if (write_ == -1) return text_;
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(write_));  // the reader sees the end
  write_ = -1;
  StartReading();
  reader_.join();
  ::CloseHandle(reinterpret_cast<HANDLE>(read_));
  read_ = -1;
  return text_;
}

}  // namespace testing_support
