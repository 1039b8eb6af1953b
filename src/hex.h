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
// Parses hex text (spaces and tabs ignored anywhere, an odd last character
// ignored); on invalid text prints the error line and returns "0".
std::string HexTextToBytes(std::string_view text);
// Same parse, without printing: nullopt on invalid text.
std::optional<std::string> ParseHexText(std::string_view text);
