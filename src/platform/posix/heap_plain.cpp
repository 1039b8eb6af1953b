// Heap tuning at start-up where the C library has no mallopt(): none, the
// library's own choices stay.
#include "platform/posix/internal.h"

namespace platform::os::posix {

void TuneHeap(const TStartupTuning& /*tuning*/) {}

}  // namespace platform::os::posix
