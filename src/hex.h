// Payload encoding: bytes as hex text, and hex text as bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Renders bytes as two lower-case hex digits and a space each.
std::string BytesToHexText(const std::string& bytes);
// The same, appended to out.
void AppendHexText(std::string& out, std::string_view bytes);
// Two lower-case hex digits per byte, nothing between, appended to out.
void AppendHexDigits(std::string& out, std::string_view bytes);
// The same written at out, which has room for two bytes per byte; returns
// the end of what was written.
char* WriteHexDigits(char* out, std::string_view bytes);
// Parses hex text (spaces and tabs ignored anywhere, an odd last character
// ignored): nullopt on invalid text.
std::optional<std::string> ParseHexText(std::string_view text);

// The same parse, of text that comes a piece at a time (a file): a pair of
// digits may span two pieces, and an odd last character is never looked
// at. With lineEndsBlank, CR and LF are ignored like spaces (a file's text
// may run over several lines).
class THexDecoder {
 public:
  explicit THexDecoder(bool lineEndsBlank = false) : lineEndsBlank_(lineEndsBlank) {}
  // Appends the bytes of the next piece to out; false from the first
  // invalid pair on (out then holds the bytes before it).
  bool Feed(std::string_view text, std::string& out);

 private:
  bool lineEndsBlank_;
  bool invalid_ = false;
  int pending_ = -1;  // the first character of a pair, until its second
};
