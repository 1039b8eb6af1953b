// Clock and locale on Windows.
#include <ctime>
#include <string>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

namespace {

// One locale value as text; empty if the locale has none.
std::string LocaleValue(LCTYPE what) {
  char buf[16] = {};
  int n = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, what, buf, sizeof(buf));
  return n > 1 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
}

}  // namespace

TimeFormat ReadLocaleTimeFormat() {
  TimeFormat tf;  // the fallbacks
  const std::string zero = LocaleValue(LOCALE_ITLZERO);
  if (zero == "1") tf.LeadingZeroHour = true;
  const std::string sep = LocaleValue(LOCALE_STIME);
  if (!sep.empty()) tf.Separator = sep[0];
  return tf;
}

bool LocalTime(std::time_t t, LocalClock& out) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) return false;
  out.Hour = tm.tm_hour;
  out.Minute = tm.tm_min;
  out.Second = tm.tm_sec;
  return true;
}

}  // namespace platform::os
