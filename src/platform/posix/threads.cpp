// Threads on POSIX, on stacks of the program's own while one is free.
#include <pthread.h>

#include "platform/os.h"
#include "platform/posix/internal.h"

namespace platform::os {

namespace {

// The stacks Startup was given; set before the first thread starts.
TThreadStack* ownStacks = nullptr;
size_t ownStackCount = 0;

// A free own stack, taken, with its attributes; nullptr when none is left.
pthread_attr_t* TakeOwnStack(int& slot) {
  for (size_t i = 0; i < ownStackCount; ++i) {
    TThreadStack& own = ownStacks[i];
    bool expected = false;
    if (!own.Taken.compare_exchange_strong(expected, true)) continue;
    if (!own.AttrMade) {
      if (::pthread_attr_init(&own.Attr) != 0) {
        own.Taken.store(false);
        return nullptr;
      }
      if (::pthread_attr_setstack(&own.Attr, own.Bytes, own.Size) != 0) {
        (void)::pthread_attr_destroy(&own.Attr);
        own.Taken.store(false);
        return nullptr;
      }
      own.AttrMasks = posix::HoldSignalsByAttr(own.Attr);
      own.AttrMade = true;
    }
    slot = static_cast<int>(i);
    return &own.Attr;
  }
  return nullptr;
}

void* ThreadMain(void* handle) {
  const auto& thread = *static_cast<const TThreadHandle*>(handle);
  if (!thread.MaskedAtStart) posix::HoldSignals();
  thread.Entry(thread.Arg);
  return nullptr;
}

}  // namespace

namespace posix {

void UseThreadStacks(TThreadStack* stacks, size_t count) {
  ownStacks = stacks;
  ownStackCount = stacks != nullptr ? count : 0;
}

}  // namespace posix

int32_t StartThread(void (*entry)(void*), void* arg, TThreadHandle& thread) {
  int slot = -1;
  const pthread_attr_t* attr = TakeOwnStack(slot);
  thread.Entry = entry;
  thread.Arg = arg;
  thread.MaskedAtStart = slot >= 0 && ownStacks[slot].AttrMasks;
  const int rc = ::pthread_create(&thread.Id, attr, ThreadMain, &thread);
  if (rc != 0) {
    if (slot >= 0) ownStacks[slot].Taken.store(false);
    return rc;
  }
  thread.StackSlot = slot;
  thread.Running = true;
  return 0;
}

void JoinThread(TThreadHandle& thread) {
  if (!thread.Running) return;
  (void)::pthread_join(thread.Id, nullptr);
  // Joined: the thread has left its stack for good.
  if (thread.StackSlot >= 0) ownStacks[thread.StackSlot].Taken.store(false);
  thread.StackSlot = -1;
  thread.Running = false;
}

}  // namespace platform::os
