// The running executable's path from /proc/self/exe (Linux).
#include <unistd.h>

#include "platform/os.h"

namespace platform::os {

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform::os
