// Where the system has no sendfile(): a file is read and sent.
#include "platform/os.h"

namespace platform::os {

int32_t SendFromInput(TSocket, TInput&, size_t, size_t& sent) {
  sent = 0;
  return kErrNotSupported;
}

}  // namespace platform::os
