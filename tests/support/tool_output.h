// The tool's output as the tests read it: lines, reports, hex, help text.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Output lines split on the tool's line end (the last line keeps nothing
// after it).
std::vector<std::string> Lines(const std::string& out);

// One report as the tool prints it: "Receive <Proto> response" and
// "From IP:<Ip> Port:<Port> <Data> <hex of Data>". Data holding a line end
// cannot be split out of lines; compare such output whole instead.
struct PrintedReport {
  std::string Proto;
  std::string Ip;
  int Port = -1;
  std::string Data;
};
struct ParsedOutput {
  std::vector<PrintedReport> Reports;
  std::vector<std::string> Other;      // every line that is not part of a report
  std::vector<std::string> Malformed;  // report lines that did not parse
};
ParsedOutput ParseOutput(const std::string& out);
// Two lower-case hex digits and a space per byte.
std::string Hex(const std::string& bytes);

// The help text as it must read, usage line to the empty line before the two
// credit lines (whose wording is free), for a program called name.
std::vector<std::string> ExpectedHelpHead(const std::string& name);

}  // namespace testing_support
