// Console input over the OS boundary.
#include "console/input.h"

#include <cerrno>
#include <string>

#include "platform/os.h"

namespace console {

namespace os = platform::os;

TInputFile::~TInputFile() {
  if (open_) os::CloseInput(in_);
}

int32_t TInputFile::Open(std::string_view path) {
  if (open_) os::CloseInput(in_);
  open_ = false;
  // The system would cut such a path short and open another file.
  if (path.empty() || path.find('\0') != std::string_view::npos) return ENOENT;
  const std::string name(path);
  const int32_t code = os::OpenInput(path == "-" ? nullptr : name.c_str(), in_);
  open_ = code == 0;
  return code;
}

int32_t TInputFile::Read(char* buf, size_t n, TSocket stop, size_t& got) {
  got = 0;
  if (!open_) return EBADF;
  return os::ReadInput(in_, buf, n, stop, got);
}

}  // namespace console
