/*
 * Finds the tool and describes how its build behaves, each from an environment variable read
 * through Env. Emulator, WindowsTool, Eol and TimeScale read their variable once into a
 * function-local static, so later changes to the environment are not seen. ToolCommand puts the
 * emulator words before the binary.
 */
#include "tool_under_test.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

// The tool built with the tests; the build names it.
#ifndef AMBREL_BIN
#define AMBREL_BIN "ambrel"
#endif

namespace testing_support {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives "", so it is treated like one set to empty.
  return v != nullptr ? v : "";
}

}  // namespace

std::string ToolBin() {
  std::string bin = Env("AMBREL_BIN");
  return bin.empty() ? AMBREL_BIN : bin;
}

std::string ToolFileName() {
  std::string bin = ToolBin();
  size_t slash = bin.find_last_of('/');
  // Only '/' separates directories here.
  return slash == std::string::npos ? bin : bin.substr(slash + 1);
}

const std::vector<std::string>& Emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::istringstream in(Env("AMBREL_EMULATOR"));
    // Extraction splits on any whitespace and drops empty words; an empty variable gives no words,
    // so UnderEmulator is false.
    for (std::string word; in >> word;) w.push_back(word);
    return w;
  }();
  return words;
}

bool UnderEmulator() { return !Emulator().empty(); }

std::vector<std::string> ToolCommand(const std::string& path) {
  std::vector<std::string> words = Emulator();
  words.push_back(path.empty() ? ToolBin() : path);
  return words;
}

bool WindowsTool() {
  static const bool crlf = Env("AMBREL_LINE_END") == "crlf";
  return crlf;
}

const std::string& Eol() {
  static const std::string eol = WindowsTool() ? "\r\n" : "\n";
  return eol;
}

std::string TargetOs() { return WindowsTool() ? "Win32" : "Linux"; }

double TimeScale() {
  static const double scale = [] {
    std::string s = Env("AMBREL_TIME_SCALE");
    char* end = nullptr;
    double v = s.empty() ? 1.0 : std::strtod(s.c_str(), &end);
    // Text that is not a number, zero, negatives and NaN fall back to 1; text after a number is
    // ignored, so "3x" gives 3.
    if (s.empty() || end == s.c_str() || !(v > 0)) return 1.0;
    return std::max(v, 1.0);  // an allowance is never cut
  }();
  return scale;
}

// The product is truncated: 3 ms at scale 1.5 gives 4.
int Scaled(int ms) { return static_cast<int>(ms * TimeScale()); }

double ScaledSeconds(double seconds) { return seconds * TimeScale(); }

const char kNeedsLongCommandLine[] =
    "needs more than 32767 characters of arguments, more than Windows passes";

bool FitsCommandLine(const std::vector<std::string>& args) {
  if (!WindowsTool()) return true;
  // Each argument quoted and set off by a blank; the program name too.
  size_t total = ToolFileName().size() + 3;
  for (const auto& a : args) total += a.size() + 3;
  return total <= 32767;
}

}  // namespace testing_support
