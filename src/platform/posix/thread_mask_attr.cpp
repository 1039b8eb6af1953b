// A thread's signal mask set by its attributes (glibc's
// pthread_attr_setsigmask_np): the thread starts with it, so neither it nor
// its creator makes a call of its own for it.
#include <pthread.h>
#include <csignal>
#include <cstring>

#include "platform/posix/internal.h"

namespace platform::os::posix {

bool HoldSignalsByAttr(pthread_attr_t& attr) {
  // Every bit set: glibc takes out the signals it keeps for itself (and
  // sigfillset would be one more libc entry point to bind).
  sigset_t set;
  std::memset(&set, 0xff, sizeof(set));
  return ::pthread_attr_setsigmask_np(&attr, &set) == 0;
}

}  // namespace platform::os::posix
