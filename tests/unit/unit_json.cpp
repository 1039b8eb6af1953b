// A peer's bytes as a JSON string: whatever they are, the result is one
// valid JSON string on one line, valid UTF-8 kept and invalid bytes replaced
// as Python's decode(errors="replace") does: one U+FFFD for each longest
// start of a valid sequence, or for each other byte. Control characters (C1
// too) and the Unicode line and paragraph separators are escaped. And an
// answer's whole line, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "console/output.h"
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
      {"C1 first and last", "\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
      {"next line (C1)", "a\xC2\x85z", R"("a\u0085z")"},
      {"control sequence introducer (C1)",
       "\xC2\x9B"
       "31m",
       R"("\u009b31m")"},
      {"no-break space, past C1", "\xC2\xA0", "\"\xC2\xA0\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"their neighbours kept", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"separator cut short", "\xE2\x80", "\"" + fffd + "\""},
      {"C1 lead alone",
       "\xC2"
       "a",
       "\"" + fffd + "a\""},
      {"long plain run", "0123456789abcdefghijklmnopqrstuvwxyz",
       R"("0123456789abcdefghijklmnopqrstuvwxyz")"},
      {"quote past a plain word", "01234567\"9", R"("01234567\"9")"},
      {"sequence across a word",
       "0123456\xE2\x82\xAC"
       "89",
       "\"0123456\xE2\x82\xAC"
       "89\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = "prefix:";
    AppendJsonString(out, c.Bytes);
    EXPECT_EQ(out, "prefix:" + c.Json);
  }
}

// Each byte value at each place of a run long enough to be read by words:
// the byte alone as it should come out, the rest copied.
TEST(AppendJsonString, EveryByteAtEveryPlaceOfARun) {
  const auto alone = [](unsigned b) -> std::string {
    switch (b) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default: break;
    }
    if (b >= 0x80) return "\xEF\xBF\xBD";
    if (b < 0x20 || b == 0x7F) {
      char e[8];
      (void)std::snprintf(e, sizeof(e), "\\u%04x", b);
      return e;
    }
    return std::string(1, static_cast<char>(b));
  };
  constexpr size_t kRun = 19;
  for (unsigned b = 0; b < 256; ++b) {
    for (size_t at = 0; at < kRun; ++at) {
      std::string bytes(kRun, 'a');
      bytes[at] = static_cast<char>(b);
      std::string want = "\"";
      want.append(at, 'a').append(alone(b)).append(kRun - 1 - at, 'a') += '"';
      std::string out;
      AppendJsonString(out, bytes);
      ASSERT_EQ(out, want) << "byte " << b << " at " << at;
    }
  }
}

// A long answer goes through in pieces: a sequence across the end of a
// piece stays whole, and nothing is lost between pieces.
TEST(AppendJsonString, LongAnswerAcrossPieces) {
  std::string bytes;
  std::string want = "\"";
  for (int k = 0; k < 5000; ++k) {
    bytes += "x\xE2\x82\xAC\x01";
    want += "x\xE2\x82\xAC\\u0001";
  }
  want += '"';
  std::string out;
  AppendJsonString(out, bytes);
  EXPECT_EQ(out, want);
}

// The answer's line, opened for the test.
class JsonLines : public TJsonReports {
 public:
  using TJsonReports::Format;
};

ReceiveReport Answer(const char* proto, const char* ip, const char* port, std::string data) {
  ReceiveReport r{};
  r[kSlotProtocol] = proto;
  r[kSlotRemoteIp] = ip;
  r[kSlotRemotePort] = port;
  r[kSlotData] = std::move(data);
  return r;
}

// An answer's tags with only its time since the send.
TAnswerTags Tags(std::chrono::nanoseconds since) {
  TAnswerTags tags;
  tags.Since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
  return tags;
}

TEST(JsonAnswer, LineByteForByte) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* Name;
    ReceiveReport Report;
    bool Reply;
    nanoseconds Since;
    std::string Line;
  };
  const Case cases[] = {
      {"UDP at the bind port", Answer("UDP", "127.0.0.1", "40212", "pong\n"), false,
       nanoseconds(1234567),
       R"({"event":"answer","protocol":"udp","via":"bind","address":"127.0.0.1","port":40212,)"
       R"("bytes":5,"hex":"706f6e670a","text":"pong\n","ms":1.235})"},
      {"TCP reply, no port, empty", Answer("TCP", "::1", "", ""), true, nanoseconds(0),
       R"({"event":"answer","protocol":"tcp","via":"reply","address":"::1","port":0,)"
       R"("bytes":0,"hex":"","text":"","ms":0.000})"},
      {"other bytes", Answer("UDP", "10.0.0.2", "7", std::string("\0\xff\xC2\x85", 4)), false,
       nanoseconds(61804000999),
       R"({"event":"answer","protocol":"udp","via":"bind","address":"10.0.0.2","port":7,)"
       "\"bytes\":4,\"hex\":\"00ffc285\",\"text\":\"\\u0000\xEF\xBF\xBD\\u0085\",\"ms\":61804."
       "001}"},
  };
  JsonLines json;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = "before\n";
    json.Format(out, c.Report, c.Reply, Tags(c.Since));
    EXPECT_EQ(out, "before\n" + c.Line + std::string(console::kLineEnd));
  }
}

// "ms" as printf gave it from the time in floating point, halfway cases too.
TEST(JsonAnswer, MillisecondsAsPrintfGaveThem) {
  const long long times[] = {0,
                             1,
                             499,
                             500,
                             501,
                             999,
                             1000,
                             1499,
                             1500,
                             2500,
                             999500,
                             1000500,
                             1234567,
                             9999999,
                             10000000,
                             123456789,
                             999999500,
                             1000000000,
                             59999999999LL,
                             86400000000500LL,
                             4000000001LL,
                             1700500,
                             33333333,
                             1,
                             -1500};
  JsonLines json;
  const ReceiveReport r = Answer("UDP", "127.0.0.1", "1", "x");
  for (const long long ns : times) {
    const std::chrono::nanoseconds t(ns);
    char want[64];
    (void)std::snprintf(want, sizeof(want), ",\"ms\":%.3f}",
                        std::chrono::duration<double, std::milli>(t).count());
    std::string out;
    json.Format(out, r, false, Tags(t));
    const std::string tail = out.substr(out.rfind(",\"ms\":"));
    EXPECT_EQ(tail, want + std::string(console::kLineEnd)) << ns << " ns";
  }
}

}  // namespace
