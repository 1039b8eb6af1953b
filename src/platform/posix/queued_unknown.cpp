// A listener's queued connections where the system cannot tell them.
#include "platform/os.h"

namespace platform::os {

bool QueuedConnections(TSocket /*listener*/, int& n) {
  n = 0;
  return false;
}

}  // namespace platform::os
