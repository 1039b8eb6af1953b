// A peer's bytes as a JSON string: whatever they are, the result is one
// valid JSON string on one line, valid UTF-8 kept and invalid bytes replaced
// as Python's decode(errors="replace") does: one U+FFFD for each longest
// start of a valid sequence, or for each other byte.
#include <gtest/gtest.h>

#include <string>

#include "reports.h"

namespace {

TEST(AppendJsonString, EscapesAndReplacesByteByByte) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Json;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"ascii", "hello, world ~", R"("hello, world ~")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"ESC and other controls", "\x1b[0m\x01\x1f", R"("\u001b[0m\u0001\u001f")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"two bytes", "\xC3\xA9", "\"\xC3\xA9\""},
      {"three bytes", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"four bytes", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"overlong NUL", "\xC0\x80", "\"" + fffd + fffd + "\""},
      {"overlong three bytes", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"truncated at the end", "ab\xE2\x82", "\"ab" + fffd + "\""},
      {"truncated before ASCII", "\xF0\x9F\x98x", "\"" + fffd + "x\""},
      {"lone continuation byte", "a\x80z", "\"a" + fffd + "z\""},
      {"bytes never in UTF-8", "\xFE\xFF", "\"" + fffd + fffd + "\""},
      {"a forged line", "x\nError: Connection refused", R"("x\nError: Connection refused")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = "prefix:";
    AppendJsonString(out, c.Bytes);
    EXPECT_EQ(out, "prefix:" + c.Json);
  }
}

}  // namespace
