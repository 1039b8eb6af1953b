// The tool under test: the build here, or another one the environment names,
// so that the same suites check a cross-built tool from Linux:
//
//   AMBREL_BIN         the tool's binary (default: the one built with the tests)
//   AMBREL_EMULATOR    words put before it, split on blanks: "wine",
//                      "qemu-aarch64 -L /usr/aarch64-linux-gnu"
//   AMBREL_LINE_END    "crlf": the tool ends its lines with "\r\n" (a Windows
//                      build); otherwise "\n"
//   AMBREL_TIME_SCALE  how many times slower than a native run the tool is
//                      (default 1): stretches every allowance made for its
//                      speed, never what it is asked to do
#pragma once

#include <string>
#include <vector>

namespace testing_support {

std::string ToolBin();
// The binary's file name, which its usage line shows ("ambrel.exe" on Windows).
std::string ToolFileName();
const std::vector<std::string>& Emulator();
bool UnderEmulator();
// The words that start the tool at path (ToolBin() if empty): emulator first.
std::vector<std::string> ToolCommand(const std::string& path = {});
bool WindowsTool();
const std::string& Eol();
// What the version text names as the target OS.
std::string TargetOs();
double TimeScale();
int Scaled(int ms);
double ScaledSeconds(double seconds);
// Windows hands a program at most 32767 characters of command line: whether
// args fit the tool's platform. Tests that need more skip with this reason.
bool FitsCommandLine(const std::vector<std::string>& args);
extern const char kNeedsLongCommandLine[];

}  // namespace testing_support
