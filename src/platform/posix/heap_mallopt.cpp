// Heap tuning at start-up with glibc's mallopt().
#include <malloc.h>

#include "platform/posix/internal.h"

namespace platform::os::posix {

void TuneHeap(const TStartupTuning& tuning) {
  // One malloc arena for every thread: the service and writer threads
  // allocate little, and a second arena costs an address space reservation and
  // system calls on their first allocation.
#ifdef M_ARENA_MAX                  // glibc's
  (void)::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
#endif
  // Batches of answers (a 64 KiB datagram's report is 256 KiB of text) are
  // freed by the output writer as the next ones are made: they come from
  // the heap, below a mapping of their own, and the heap keeps what is freed
  // (up to twice the output that may wait) instead of giving it back. Else
  // a batch may fault its pages in afresh, and unmapping one flushes every
  // thread's TLB.
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  (void)::mallopt(M_MMAP_THRESHOLD, tuning.HeapBlockBytes);  // NOLINT(concurrency-mt-unsafe)
  (void)::mallopt(M_TRIM_THRESHOLD, tuning.KeptFreedBytes);  // NOLINT(concurrency-mt-unsafe)
#else
  (void)tuning;
#endif
}

}  // namespace platform::os::posix
