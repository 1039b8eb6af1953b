// Waiting, and timing that must hold on a slow, busy machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

// Time since a reading of the steady clock.
inline int ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}
inline double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Polls fn every few ms until it is true or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& fn, int timeoutMs);

// One run of a timed test. Its allowances (the waits it asks of the tool and
// its own guards) are multiplied by Scale. A run whose own measurements show
// that the machine was too slow for it to tell anything (its peers reached
// the tool too late in the wait, say) sets TooSlow, with the reason, before
// it expects anything.
struct Timing {
  double Scale = 1;
  bool TooSlow = false;
  std::string Why;
  double NextScale = 0;  // what the next run needs, where this one could tell
  int Ms(int ms) const { return static_cast<int>(ms * Scale); }
  double Seconds(double s) const { return s * Scale; }
  void SlowIf(bool slow, const std::string& why) {
    if (slow && !TooSlow) {
      TooSlow = true;
      Why = why;
    }
  }
};
// Runs attempt with Scale = TimeScale(), then twice the last scale (or its
// NextScale, if more) each time a run was too slow, at most `runs` times;
// false if none held (each is logged).
bool RunUntilTimingHolds(const std::function<void(Timing&)>& attempt, int runs = 3);

}  // namespace testing_support
