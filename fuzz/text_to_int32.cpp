// TextToInt32 against an independent reference for decimal texts (blanks,
// optional sign, digits), on the raw input when it is such a text and on a
// decimal text built from the input; prefixed hex, octal and binary renderings
// of a 32-bit pattern must read back as that pattern. Any other text must
// merely not crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel.h"
#include "check.h"

namespace {

// The reading a decimal text must get: blanks, an optional sign and at
// least one digit, nothing after; at most 255 bytes; within int32.
std::optional<int32_t> ReferenceDecimal(std::string_view t) {
  if (t.size() > 255) return std::nullopt;
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  int64_t magnitude = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + (t[i] - '0');
    if (magnitude > (int64_t{1} << 32)) magnitude = int64_t{1} << 32;  // saturate
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool IsDecimalAlphabet(std::string_view t) {
  return t.find_first_not_of(" \t+-0123456789") == std::string_view::npos;
}

void CheckDecimal(const std::string& text) {
  FUZZ_CHECK(TextToInt32(text) == ReferenceDecimal(text));
}

std::string InBase(uint32_t v, unsigned base) {
  if (v == 0) return "0";
  std::string s;
  for (; v != 0; v /= base) s.insert(s.begin(), "0123456789abcdef"[v % base]);
  return s;
}

// A decimal text from the input: blanks, sign, leading zeros and a
// magnitude, small, near the 32-bit limits or anywhere in 64 bits.
void CheckBuilt(const uint8_t* data, size_t size) {
  if (size < 10) return;
  const uint8_t shape = data[0];
  const uint8_t zeros = data[1];
  uint64_t raw = 0;
  std::memcpy(&raw, data + 2, sizeof(raw));

  uint64_t magnitude = raw;
  switch (shape & 3) {
    case 0: magnitude = raw % 1000; break;
    case 1: magnitude = 2147483632u + raw % 32; break;
    case 2: magnitude = 4294967280u + raw % 32; break;
    default: break;
  }
  std::string text;
  for (int b = 0; b < ((shape >> 2) & 3); ++b) text += (raw & (1u << b)) ? '\t' : ' ';
  const char signs[] = {'\0', '+', '-', '-'};
  if (char s = signs[(shape >> 4) & 3]) text += s;
  text.append(zeros, '0');  // up to 255 zeros: some texts pass 255 bytes
  text += std::to_string(magnitude);
  CheckDecimal(text);

  // Prefixed bases read any 32-bit pattern, upper digits included.
  const auto pattern = static_cast<uint32_t>(raw);
  const auto expect = static_cast<int32_t>(pattern);
  std::string hex = InBase(pattern, 16);
  FUZZ_CHECK(TextToInt32("$" + hex) == expect);
  FUZZ_CHECK(TextToInt32("0X" + hex) == expect);
  for (char& c : hex) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  FUZZ_CHECK(TextToInt32("x" + hex) == expect);
  FUZZ_CHECK(TextToInt32("&" + InBase(pattern, 8)) == expect);
  FUZZ_CHECK(TextToInt32("%" + InBase(pattern, 2)) == expect);
  // A trailing blank spoils any reading.
  FUZZ_CHECK(!TextToInt32(text + " ").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::optional<int32_t> got = TextToInt32(raw);
  if (IsDecimalAlphabet(raw)) FUZZ_CHECK(got == ReferenceDecimal(raw));
  CheckBuilt(data, size);
  return 0;
}
