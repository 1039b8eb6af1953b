// A payload read from a file or standard input.
#include "payload_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/os.h"

namespace {

std::string SystemText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

TPayloadFile::~TPayloadFile() {
  if (owned_ && file_ != nullptr) (void)std::fclose(file_);
}

bool TPayloadFile::Open(std::string_view path) {
  error_.clear();
  if (path == "-") {
    platform::os::StdinBinary();
    file_ = stdin;
    return true;
  }
  // A path with a NUL in it names no file (the system would cut it short).
  if (path.find('\0') != std::string_view::npos || path.empty()) {
    error_ = SystemText(ENOENT);
    return false;
  }
  errno = 0;
  file_ = std::fopen(std::string(path).c_str(), "rb");
  if (file_ == nullptr) {
    error_ = SystemText(errno != 0 ? errno : ENOENT);
    return false;
  }
  owned_ = true;
  return true;
}

size_t TPayloadFile::Read(char* buf, size_t n) {
  if (file_ == nullptr || !error_.empty()) return 0;
  errno = 0;
  const size_t got = std::fread(buf, 1, n, file_);
  if (got < n && std::ferror(file_) != 0) error_ = SystemText(errno != 0 ? errno : EIO);
  return got;
}

bool TPayloadFile::ReadUpTo(std::string& out, size_t most) {
  char piece[4096];
  while (out.size() < most) {
    const size_t got = Read(piece, std::min(sizeof(piece), most - out.size()));
    if (got == 0) break;
    out.append(piece, got);
  }
  return !Failed();
}
