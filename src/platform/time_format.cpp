// The hour format of a strftime-style time pattern.
#include "os_types.h"

namespace platform {

TimeFormat TimeFormatFromPattern(std::string_view pattern) {
  TimeFormat tf;  // fallbacks: no leading zero, ':'
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    size_t j = i + 1;
    bool padOff = false;
    // glibc flags: '-' suppresses padding, '_' pads with spaces, '0' zeros.
    while (j < pattern.size() && (pattern[j] == '-' || pattern[j] == '_' || pattern[j] == '0' ||
                                  pattern[j] == 'E' || pattern[j] == 'O')) {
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
      if (j + 1 < pattern.size() && pattern[j + 1] != '%') tf.Separator = pattern[j + 1];
      return tf;
    }
    i = j;
  }
  return tf;
}

}  // namespace platform
