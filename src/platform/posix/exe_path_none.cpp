// The running executable's path where the system has no portable way to
// tell it.
#include "platform/os.h"

namespace platform::os {

std::string ExecutablePath() {
  return {};  // the caller takes argv[0]
}

}  // namespace platform::os
