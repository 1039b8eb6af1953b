/*
 * Polling and retry helpers for tests that depend on timing.
 */
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tool_under_test.h"

namespace testing_support {

bool WaitUntil(const std::function<bool()>& fn, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  // fn is polled every 2 ms.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last call after the deadline lets a condition that turns true at the very end still count.
  // A timeout of zero or less still checks once.
  return fn();
}

bool RunUntilTimingHolds(const std::function<void(Timing&)>& attempt, int runs) {
  double scale = TimeScale();
  for (int i = 0; i < runs; ++i) {
    Timing t;
    t.Scale = scale;
    attempt(t);
    if (!t.TooSlow) return true;
    // Each retry at least doubles the scale, or takes NextScale if that is larger: scale 1 with
    // NextScale 3 gives 3, and with NextScale 1.5 gives 2.
    scale = std::max(scale * 2, t.NextScale);
    // On giving up, the message reports the scale of the last attempt, not the next one.
    std::printf("[ too slow ] %s; %s %.2g\n", t.Why.c_str(),
                i + 1 < runs ? "again with the time scaled by" : "giving up at",
                i + 1 < runs ? scale : t.Scale);
    std::fflush(stdout);
  }
  return false;
}

}  // namespace testing_support
