// Interrupts: a wake-up handle that the first one signals.
#include "frame/interrupt.h"

#include <algorithm>
#include <chrono>

#include "console/clock.h"
#include "platform/os.h"

namespace frame {

namespace os = platform::os;

namespace {

// Opened once, never closed: an interrupt may come until the process ends.
TSocket wakeRead = kInvalidSocket;
TSocket wakeWrite = kInvalidSocket;

}  // namespace

bool CatchInterrupts() {
  if (wakeRead != kInvalidSocket) return true;
  TSocket r = kInvalidSocket, w = kInvalidSocket;
  if (os::OpenWake(r, w) != 0) return false;
  if (!os::CatchInterrupts(w)) {
    os::CloseWake(r, w);
    return false;
  }
  wakeRead = r;
  wakeWrite = w;
  return true;
}

bool InterruptWake(TSocket& readEnd, TSocket& writeEnd) {
  readEnd = wakeRead;
  writeEnd = wakeWrite;
  return wakeRead != kInvalidSocket;
}

bool Interrupted() { return os::Interrupted(); }

TSocket InterruptHandle() { return wakeRead; }

bool SleepUnlessInterrupted(int64_t ms) {
  if (wakeRead == kInvalidSocket) {
    console::SleepMs(ms);
    return Interrupted();
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Interrupted()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    const int slice = static_cast<int>(std::min<int64_t>(SliceShortOfSlack(left), 1000000));
    bool none = false, woken = false;
    // A failed wait (a signal landed in it) just goes round again.
    if (os::WaitReadable(kInvalidSocket, wakeRead, slice, none, woken) != 0)
      console::SleepMs(std::min<int64_t>(left, 1));
  }
}

int64_t SliceShortOfSlack(int64_t leftMs) {
  // Up to a second the slack stays within a millisecond: not worth a
  // second call.
  return leftMs > 1000 ? leftMs - leftMs / 500 - 1 : leftMs;
}

void EndIfInterrupted() { os::EndByInterrupt(); }

}  // namespace frame
