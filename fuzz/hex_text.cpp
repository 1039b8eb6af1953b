// Hex payloads: any bytes rendered by BytesToHexText read back unchanged
// (also in capitals and with tabs for spaces); any text either parses as an
// independent reading of the rules says, or fails exactly when it does, and
// never yields more than half its length; read in two pieces (as from a
// file), it gives the same. Only valid texts reach
// HexTextToBytes, so nothing is printed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ambrel.h"
#include "check.h"
#include "hex_text.h"

namespace {

int NibbleOf(unsigned char c) {
  static const std::string kLower = "0123456789abcdef";
  static const std::string kUpper = "0123456789ABCDEF";
  size_t at = kLower.find(static_cast<char>(c));
  if (at == std::string::npos) at = kUpper.find(static_cast<char>(c));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Blanks dropped anywhere, digits taken in pairs, an odd last character
// ignored unseen; one bad pair fails the whole text.
std::optional<std::string> ReferenceParse(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\t') digits += c;
  std::string out;
  for (size_t i = 0; i + 2 <= digits.size(); i += 2) {
    int hi = NibbleOf(static_cast<unsigned char>(digits[i]));
    int lo = NibbleOf(static_cast<unsigned char>(digits[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

void CheckRendering(const std::string& bytes) {
  const std::string hex = BytesToHexText(bytes);
  FUZZ_CHECK(hex.size() == 3 * bytes.size());
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (i % 3 == 2)
      FUZZ_CHECK(c == ' ');
    else
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  FUZZ_CHECK(ParseHexText(hex) == bytes);
  FUZZ_CHECK(HexTextToBytes(hex) == bytes);

  std::string variant = hex;
  for (char& c : variant) {
    if (c >= 'a' && c <= 'f')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c == ' ')
      c = '\t';
  }
  FUZZ_CHECK(ParseHexText(variant) == bytes);
}

// Text read from a file comes in pieces split anywhere, line ends taken as
// blanks: the same bytes as the whole text without them, and the same
// verdict, up to the bytes before a bad pair.
void CheckPieces(const std::string& text, size_t cut) {
  std::string joined;
  for (char c : text)
    if (c != '\r' && c != '\n') joined += c;
  const std::optional<std::string> whole = ParseHexText(joined);
  THexDecoder decoder(true);
  std::string out;
  const bool valid = decoder.Feed(std::string_view(text).substr(0, cut), out) &&
                     decoder.Feed(std::string_view(text).substr(cut), out);
  FUZZ_CHECK(valid == whole.has_value());
  if (whole) FUZZ_CHECK(out == *whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckRendering(input);

  const std::optional<std::string> parsed = ParseHexText(input);
  FUZZ_CHECK(parsed == ReferenceParse(input));
  if (parsed) FUZZ_CHECK(parsed->size() <= input.size() / 2);
  CheckPieces(input, size == 0 ? 0 : data[0] % (size + 1));
  return 0;
}
