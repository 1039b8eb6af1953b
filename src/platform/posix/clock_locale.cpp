// Clock and locale on POSIX.
#include <langinfo.h>

#include <clocale>
#include <ctime>

#include "platform/os.h"

namespace platform::os {

TimeFormat ReadLocaleTimeFormat() {
  // A locale object of its own: the process locale stays untouched, so
  // this may run on any thread while others format text.
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) {
    return TimeFormatFromPattern("%H:%M:%S");  // the C locale's format
  }
  TimeFormat tf = TimeFormatFromPattern(::nl_langinfo_l(T_FMT, loc));
  ::freelocale(loc);
  return tf;
}

bool LocalTime(std::time_t t, LocalClock& out) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  out.Hour = tm.tm_hour;
  out.Minute = tm.tm_min;
  out.Second = tm.tm_sec;
  return true;
}

}  // namespace platform::os
