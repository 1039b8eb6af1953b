// No signal mask in a thread's attributes: each thread sets its own.
#include <pthread.h>

#include "platform/posix/internal.h"

namespace platform::os::posix {

bool HoldSignalsByAttr(pthread_attr_t& /*attr*/) { return false; }

}  // namespace platform::os::posix
