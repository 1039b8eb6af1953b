// A thread's signal mask set by its attributes (glibc's
// pthread_attr_setsigmask_np): the thread starts with it, so neither it nor
// its creator makes a call of its own for it.
#include <pthread.h>
#include <csignal>

#include "platform/posix/internal.h"

namespace platform::os::posix {

bool HoldSignalsByAttr(pthread_attr_t& attr) {
  sigset_t set;
  sigfillset(&set);
  return ::pthread_attr_setsigmask_np(&attr, &set) == 0;
}

}  // namespace platform::os::posix
