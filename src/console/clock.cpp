// Clock and locale: the hour format read from the locale, local time of
// day, sleeping.
#include "console/clock.h"

#include <chrono>
#include <thread>

#include "platform/os.h"

namespace console {

namespace os = platform::os;

const TimeFormat& LocaleTimeFormat() {
  // Read on first use: a run that stamps nothing never loads the locale,
  // and nothing can change the user's locale before then.
  static const TimeFormat format = os::ReadLocaleTimeFormat();
  return format;
}

LocalClock LocalTimeNow() {
  // Converted once per second and thread: a burst stamps many arrivals.
  thread_local std::time_t lastSecond = -1;
  thread_local LocalClock last;
  std::time_t now = std::time(nullptr);
  if (now == lastSecond) return last;
  LocalClock c;
  (void)os::LocalTime(now, c);  // all zero if the system cannot tell
  lastSecond = now;
  last = c;
  return c;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace console
