// Clock and locale: the hour format read from the locale, local time of
// day, sleeping.
#include <chrono>
#include <thread>

#include "os.h"
#include "platform.h"

namespace platform {


TimeFormat TimeFormatFromPattern(std::string_view pattern) {
  TimeFormat tf;  // fallbacks: no leading zero, ':'
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    size_t j = i + 1;
    bool padOff = false;
    // glibc flags: '-' suppresses padding, '_' pads with spaces, '0' zeros.
    while (j < pattern.size() && (pattern[j] == '-' || pattern[j] == '_' ||
                                  pattern[j] == '0' || pattern[j] == 'E' ||
                                  pattern[j] == 'O')) {
      if (pattern[j] == '-' || pattern[j] == '_') padOff = true;
      ++j;
    }
    if (j >= pattern.size()) break;
    char c = pattern[j];
    if (c == 'T' || c == 'R' || c == 'r') {
      tf.LeadingZeroHour = !padOff;
      tf.Separator = ':';
      return tf;
    }
    if (c == 'H' || c == 'I' || c == 'k' || c == 'l') {
      tf.LeadingZeroHour = !padOff && (c == 'H' || c == 'I');
      if (j + 1 < pattern.size() && pattern[j + 1] != '%')
        tf.Separator = pattern[j + 1];
      return tf;
    }
    i = j;
  }
  return tf;
}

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

}  // namespace platform
