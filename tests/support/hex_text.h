// The hex payload parse as the tests and the fuzz target read it: the
// bytes of valid text; on invalid text the error line and "0", as the tool
// shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/output.h"
#include "hex.h"

inline std::string HexTextToBytes(std::string_view text) {
  std::optional<std::string> bytes = ParseHexText(text);
  if (bytes) return *bytes;
  console::WriteLine("Error: hex value not valid!");
  return "0";
}
