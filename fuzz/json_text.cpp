// JSON text of a peer's bytes: whatever comes in, the answer's line is
// valid UTF-8 with no raw control character (C1, U+2028 and U+2029
// included) and only the line end at its end, and its "text" reads back,
// through a JSON decoder of this file's own, to the bytes decoded with one
// U+FFFD per invalid sequence. The same for the bytes repeated past the
// size the writer works in, so that pieces meet inside sequences.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "console/output.h"
#include "reports.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The checks carry no coverage feedback: only the writer's paths guide the
// fuzzer, and the checks of a 4 KiB input stay cheap.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Unicode's table of well-formed sequences, read one code point at a time;
// at a fault, the bytes read so far (at least one) become one U+FFFD.
NO_COVERAGE std::vector<uint32_t> DecodeReplacing(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    int need = 0;
    uint32_t cp = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 <= 0x7F) {
      out.push_back(b0);
      ++i;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1FU;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0FU;
      lo = b0 == 0xE0 ? 0xA0 : 0x80;
      hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07U;
      lo = b0 == 0xF0 ? 0x90 : 0x80;
      hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        whole = false;
        break;
      }
      const auto b = static_cast<uint8_t>(s[j]);
      const uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (b < l || b > h) {
        whole = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3FU);
    }
    out.push_back(whole ? cp : kReplacement);
    i = j;
  }
  return out;
}

// Strict UTF-8 to code points; false for any fault.
NO_COVERAGE bool DecodeStrict(const std::string& s, std::vector<uint32_t>& out) {
  const std::vector<uint32_t> cps = DecodeReplacing(s);
  // A strict reading: no U+FFFD came from a fault, that is the text holds
  // U+FFFD only where its own three bytes stand.
  size_t fffd = 0;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '\xEF' && s[i + 1] == '\xBF' && s[i + 2] == '\xBD') ++fffd;
  size_t replaced = 0;
  for (const uint32_t c : cps) replaced += c == kReplacement ? 1 : 0;
  out = cps;
  return fffd == replaced;
}

NO_COVERAGE bool RawControl(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

NO_COVERAGE int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON string that starts at line[at] (its quote), as code points; at
// ends past its closing quote. Stops the run on anything JSON does not allow.
NO_COVERAGE std::vector<uint32_t> ReadJsonString(const std::vector<uint32_t>& line, size_t& at) {
  FUZZ_CHECK(at < line.size() && line[at] == '"');
  std::vector<uint32_t> out;
  for (++at;; ++at) {
    FUZZ_CHECK(at < line.size());
    const uint32_t c = line[at];
    FUZZ_CHECK(!RawControl(c));
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    FUZZ_CHECK(++at < line.size());
    switch (line[at]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
          FUZZ_CHECK(++at < line.size() && line[at] < 0x80);
          const int d = HexValue(static_cast<char>(line[at]));
          FUZZ_CHECK(d >= 0);
          v = (v << 4) | static_cast<uint32_t>(d);
        }
        FUZZ_CHECK(v < 0xD800 || v > 0xDFFF);  // no surrogates are written
        out.push_back(v);
        break;
      }
      default: FUZZ_CHECK(false);
    }
  }
  ++at;
  return out;
}

class JsonLines : public TJsonReports {
 public:
  using TJsonReports::Format;
};

NO_COVERAGE void CheckBytes(const std::string& bytes) {
  const std::vector<uint32_t> want = DecodeReplacing(bytes);

  std::string alone;
  AppendJsonString(alone, bytes);
  std::vector<uint32_t> cps;
  FUZZ_CHECK(DecodeStrict(alone, cps));
  size_t at = 0;
  FUZZ_CHECK(ReadJsonString(cps, at) == want);
  FUZZ_CHECK(at == cps.size());

  // The answer's whole line: one line, its text as above.
  ReceiveReport report{};
  report[kSlotProtocol] = "UDP";
  report[kSlotRemoteIp] = "127.0.0.1";
  report[kSlotRemotePort] = "7";
  report[kSlotData] = bytes;
  static JsonLines json;
  std::string line;
  TAnswerTags tags;
  tags.Since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(bytes.size() * 1000 + 1));
  tags.Round = static_cast<uint32_t>(bytes.size() % 3);  // 0: no round field
  json.Format(line, report, false, tags);
  const std::string end(console::kLineEnd);
  FUZZ_CHECK(line.size() > end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0);
  line.resize(line.size() - end.size());
  FUZZ_CHECK(DecodeStrict(line, cps));
  for (const uint32_t c : cps) FUZZ_CHECK(!RawControl(c));
  const std::string key = R"("text":)";
  const size_t k = line.find(key);
  FUZZ_CHECK(k != std::string::npos);
  at = DecodeReplacing(line.substr(0, k + key.size())).size();
  FUZZ_CHECK(ReadJsonString(cps, at) == want);
  const std::string tail = R"(,"ms":)";
  FUZZ_CHECK(at + tail.size() < cps.size());
  for (size_t t = 0; t < tail.size(); ++t) FUZZ_CHECK(cps[at + t] == static_cast<uint8_t>(tail[t]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckBytes(bytes);
  if (size > 0 && size <= 64) {
    std::string repeated;
    while (repeated.size() < 4100) repeated += bytes;
    CheckBytes(repeated);
  }
  return 0;
}
