// Clock and locale: the locale's hour format, the local time of day, and
// sleeping.
#pragma once

#include <cstdint>

#include "platform/os_types.h"

namespace console {

using platform::LocalClock;
using platform::TimeFormat;

// The time format of the user's locale, read once, on first use.
const TimeFormat& LocaleTimeFormat();

LocalClock LocalTimeNow();

void SleepMs(int64_t ms);

}  // namespace console
