// The tool's fixed and computed texts: hex payloads, socket error texts, help
// and version lines, and the run-error report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ambrel.h"
#include "console/output.h"
#include "frame/application.h"
#include "hex_text.h"
#include "platform/os.h"
#include "sockets/sockets.h"
#include "stdout_capture.h"
#include "tool_output.h"

namespace {

using testing_support::StdoutCapture;

const std::string kEol(platform::kLineEnd);
const std::string kHexError = "Error: hex value not valid!" + kEol;

// The system's code of a connection reset.
int32_t ConnResetCode() { return platform::os::kErrConnReset; }

// ---- payload encoding ------------------------------------------------------------

TEST(BytesToHexText, TwoLowerCaseDigitsAndASpacePerByte) {
  // Each byte becomes two lower-case hex digits and a space, so n bytes give 3n characters ending
  // in a space, and no bytes give an empty text.
  EXPECT_EQ(BytesToHexText("ABC"), "41 42 43 ");
  // The length 3 is passed because the first byte is NUL; built from the literal alone, the string
  // would be empty.
  EXPECT_EQ(BytesToHexText(std::string("\x00\x0f\xab", 3)), "00 0f ab ");
  EXPECT_EQ(BytesToHexText(""), "");
  EXPECT_EQ(BytesToHexText("\xff\n\r"), "ff 0a 0d ");
}

// A report appends the hex text after the data: what out held stays, and
// every byte value, in a text longer than any piece, has its two digits.
TEST(AppendHexText, AfterWhatOutHoldsEveryByteValue) {
  std::string bytes;
  // Three rounds of all 256 values give 768 bytes, so the appended text runs to 2304 characters
  // after the prefix.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  std::string out = "data ";
  AppendHexText(out, bytes);
  std::string want = "data ";
  for (const char c : bytes) {
    char pair[4];
    // The cast to unsigned char keeps bytes above 0x7f from printing as sign-extended values; pair
    // has room for two digits, the space and the terminating NUL.
    std::snprintf(pair, sizeof(pair), "%02x ", static_cast<unsigned char>(c));
    want += pair;
  }
  EXPECT_EQ(out, want);
}

// One parse case: the input text, the bytes HexTextToBytes must return, and whether ParseHexText
// accepts it.
struct HexCase {
  std::string Text;
  std::string Bytes;
  bool Valid;
};

TEST(HexTextToBytes, WorkedExamplesAndTheErrorLine) {
  // Spaces and tabs are skipped wherever they stand, so "4 1 4 2" pairs into 0x41 0x42; either
  // case is read; a lone last character is dropped; any other character makes the whole text
  // invalid, and an invalid text yields the single character '0' instead of the bytes parsed so
  // far.
  const std::vector<HexCase> cases = {
      {"41 42 43", "ABC", true},
      {"414243", "ABC", true},
      {"4a 4B", "JK", true},
      {"4A4b", "JK", true},
      {"4 1 4 2", "AB", true},
      {"41\t42", "AB", true},
      {"414", "A", true},
      {"41z", "A", true},  // an odd last character is never looked at
      {"41\n", "A", true},
      {"4", "", true},
      {"", "", true},
      {" \t \t", "", true},
      {"00", std::string(1, '\0'), true},
      {"30", "0", true},
      {"41 4G", "0", false},
      {"0x41", "0", false},
      {"41,42", "0", false},
      {"41\n42", "0", false},    // line breaks are not separators
      {"4142zz43", "0", false},  // bytes before the bad pair are dropped
      {"Zz", "0", false},
      {"\xc1\xc1", "0", false},
  };
  // Stdout is captured per case so the error line is checked as printed text, and ParseHexText
  // must agree on validity with the printing variant.
  for (const auto& c : cases) {
    SCOPED_TRACE("text [" + c.Text + "]");
    StdoutCapture out;
    std::string bytes = HexTextToBytes(c.Text);
    // Only an invalid text prints; a valid one, even an empty or all-blank one, prints nothing.
    EXPECT_EQ(out.Finish(), c.Valid ? "" : kHexError);
    EXPECT_EQ(bytes, c.Bytes);
    EXPECT_EQ(ParseHexText(c.Text).has_value(), c.Valid);
  }
}

TEST(HexTextToBytes, RoundTripOfEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string hex = BytesToHexText(all);
  // Three characters per byte: 256 values give 768.
  ASSERT_EQ(hex.size(), 3u * 256);
  std::string upper;
  // In ASCII, subtracting 32 turns 'a'..'f' into 'A'..'F'; digits and spaces pass unchanged, so
  // the decoder is checked on upper-case input too.
  for (char c : hex) upper += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;

  StdoutCapture out;
  EXPECT_EQ(HexTextToBytes(hex), all);
  EXPECT_EQ(HexTextToBytes(upper), all);
  EXPECT_EQ(out.Finish(), "");
}

TEST(BytesToHexText, LongDataAppendedAfterText) {
  // More than one piece of the renderer, after text already in the line.
  std::string data;
  // Since 7 is odd, (i * 7) & 0xFF runs through all 256 byte values once per 256 steps; 1000 bytes
  // repeat that cycle almost four times.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 7) & 0xFF);
  std::string want = "prefix ";
  for (unsigned char b : data) {
    // The expectation is built by nibble lookup, a way independent of snprintf: b = 0xab gives
    // digits[10] 'a' then digits[11] 'b'.
    const char digits[] = "0123456789abcdef";
    want += digits[b >> 4];
    want += digits[b & 15];
    want += ' ';
  }
  std::string line = "prefix ";
  AppendHexText(line, data);
  EXPECT_EQ(line, want);
}

// ---- socket error texts ------------------------------------------------------------

struct ErrorCase {
  // A code and the exact text SocketErrorText must return for it.
  int32_t Code;
  std::string Text;
};

// This table runs unconditionally, so SocketErrorText maps these Winsock numbers on every build,
// including those whose sockets report errno values.
TEST(SocketErrorText, EveryWinsockRow) {
  const std::vector<ErrorCase> rows = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on nonsocket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for Socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket not supported"},
      {10045, "Operation not supported on Socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No Buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after Socket shutdown"},
      {10059, "Too many references:can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name is too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory is not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disk quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network subsystem is unusable"},
      {10092, "Winsock DLL cannot support this application"},
      {10093, "Winsock not initialized"},
      {10101, "Disconnect"},
      {11001, "Host not found"},
      {11002, "Non authoritative - host not found"},
      {11003, "Non recoverable error"},
      {11004, "Valid name, no data record of requested type"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Code);
    EXPECT_EQ(sockets::SocketErrorText(r.Code), r.Text);
  }
}

TEST(SocketErrorText, ErrnoValuesReadAsTheirSameNamedRow) {
  // The build says whether the system's socket calls fail with errno values
  // (POSIX) or with the Winsock numbers themselves (Windows: every row above).
  if (!AMBREL_ERRNO_SOCKET_ERRORS)
    GTEST_SKIP() << "socket errors are Winsock numbers here, not errno values";
  // On errno builds each errno value must give the same text as its Winsock namesake, e.g.
  // ECONNREFUSED reads like 10061.
  const std::vector<ErrorCase> rows = {
      {ECONNREFUSED, "Connection refused"},
      {ETIMEDOUT, "Connection timed out"},
      {ECONNRESET, "Connection reset by peer"},
      {EMSGSIZE, "Message too long"},
      {EACCES, "Permission denied"},
      {EADDRINUSE, "Address already in use"},
      {EADDRNOTAVAIL, "Can't assign requested address"},
      {EAFNOSUPPORT, "Address family not supported"},
      {ENETUNREACH, "Network is unreachable"},
      {EHOSTUNREACH, "No route to host"},
      {EWOULDBLOCK, "Operation would block"},
      {ENOBUFS, "No Buffer space available"},
      {EMFILE, "Too many open files"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Code);
    EXPECT_EQ(sockets::SocketErrorText(r.Code), r.Text);
  }
}

// TimedOutCode and ConnResetCode give the platform's own numbers, so this holds on both kinds of
// build; these are the two texts the TCP service tests expect in the error slot.
TEST(SocketErrorText, ThePlatformsTimeOutAndReset) {
  EXPECT_EQ(sockets::SocketErrorText(sockets::TimedOutCode()), "Connection timed out");
  EXPECT_EQ(sockets::SocketErrorText(ConnResetCode()), "Connection reset by peer");
}

// Zero means no error and gives an empty text; every unmapped code, negatives and the int32 limits
// included, gets its number in signed decimal, so INT32_MIN must print whole.
TEST(SocketErrorText, NoErrorAndUnknownCodes) {
  const std::vector<ErrorCase> rows = {
      {0, ""},
      {1, "Other Winsock error (1)"},
      {-1, "Other Winsock error (-1)"},
      {10000, "Other Winsock error (10000)"},
      {10010, "Other Winsock error (10010)"},
      {10109, "Other Winsock error (10109)"},
      {99999, "Other Winsock error (99999)"},
      {INT32_MIN, "Other Winsock error (-2147483648)"},
      {INT32_MAX, "Other Winsock error (2147483647)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Code);
    EXPECT_EQ(sockets::SocketErrorText(r.Code), r.Text);
  }
}

// ---- help and version ------------------------------------------------------------

TEST(HelpText, EveryLineByteForByte) {
  // The helper is given the bare file name while HelpLines gets a full path, so this also checks
  // that the directory is stripped from the usage line.
  const std::vector<std::string> expected = testing_support::ExpectedHelpHead("ambrel");
  std::vector<std::string> lines = HelpLines("/usr/local/bin/ambrel");
  // The two credit lines have no fixed text here, so they are only checked to be non-empty and
  // free of line breaks.
  ASSERT_EQ(lines.size(), expected.size() + 2);  // and two credit lines
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  for (size_t i = expected.size(); i < expected.size() + 2; ++i) {
    EXPECT_FALSE(lines[i].empty()) << i;
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << i;
  }
  // One line per option, each description from column 32 on; a long key
  // alone stands under the others' long keys.
  ASSERT_EQ(expected.size(), 3 + Options().size() + 1);
  for (size_t i = 3; i < 3 + Options().size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(lines[i].size(), 31u);
    // An option whose Short is '\0' starts with five spaces and "--", any other with " -"; index
    // 30 being a space and 31 not puts every description at index 31.
    const bool longOnly = Options()[i - 3].Short == '\0';
    EXPECT_EQ(lines[i].substr(0, longOnly ? 7 : 2), longOnly ? "     --" : " -");
    EXPECT_EQ(lines[i][30], ' ');
    EXPECT_NE(lines[i][31], ' ');
  }
}

// ProgramFileName keeps what follows the last '/', '\\' or ':', so "a/b\\c:d" gives "d" and
// "C:ambrel.exe" gives "ambrel.exe"; an empty path gives an empty name.
TEST(HelpText, UsageLineShowsTheFileNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/ambrel", "ambrel"},
      {"C:\\Tools\\ambrel.exe", "ambrel.exe"},
      {"C:ambrel.exe", "ambrel.exe"},
      {"a/b\\c:d", "d"},
      {"./ambrel", "ambrel"},
      {"ambrel", "ambrel"},
      {"ambrel.exe", "ambrel.exe"},
      {"", ""},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ProgramFileName(path), name);
    EXPECT_EQ(HelpLines(path).front(), "Usage: " + name + " [options]");
  }
}

// The typed first argument is ignored: the path is that of the running test executable, whose name
// the build supplies.
TEST(HelpText, ProgramPathIsTheRunningExecutableNotTheTypedCommand) {
  const std::string name = AMBREL_TEST_FILE_NAME;  // "unit_texts.exe" on Windows
  TAmbrel app({"typed/as/something-else"});
  EXPECT_EQ(ProgramFileName(app.ProgramPath()), name);

  StdoutCapture out;
  app.PrintHelp();
  std::string text = out.Finish();
  // rfind at position 0 checks that the printed help starts with this prefix; printed lines end in
  // kEol, which HelpLines' strings do not hold.
  EXPECT_EQ(text.rfind("Usage: " + name + " [options]" + kEol + kEol + "Options:" + kEol, 0), 0u)
      << text;
  // Counting '\n' works for either line end: one per head line plus the two credit lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(testing_support::ExpectedHelpHead(name).size()) + 2);
}

// Exactly two lines: the build date and the target system the build names.
TEST(VersionText, BuildDateAndTargetOs) {
  EXPECT_EQ(VersionLines(),
            (std::vector<std::string>{"Build date: 2014/09/17",
                                      std::string("Target OS: ") + AMBREL_TEST_TARGET_OS}));
}

// ---- run-error report --------------------------------------------------------------

TEST(RunErrorText, HeadMessageFullStopAndLength) {
  // The address prints as eight upper-case hex digits, zero-padded, after "exception at ".
  const void* addr = reinterpret_cast<const void*>(std::uintptr_t{0x00ABCDEF});
  const std::string head = "exception at 00ABCDEF";
  std::runtime_error boom("boom");
  std::runtime_error dotted("Done.");
  std::runtime_error empty("");
  std::runtime_error multi("line one\nline two");
  struct Case {
    const std::exception* Error;
    std::string Text;
  };
  // With no exception only "." follows the head; with one, ":\n", the message, and a full stop
  // unless the message already ends in one, so an empty message still gives ":\n.".
  const std::vector<Case> cases = {
      {nullptr, head + "."},        {&boom, head + ":\nboom."},
      {&dotted, head + ":\nDone."},  // no second full stop
      {&empty, head + ":\n."},      {&multi, head + ":\nline one\nline two."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TCustomApplication::RunErrorText(c.Error, addr), c.Text);
  }
  EXPECT_EQ(TCustomApplication::RunErrorText(
                nullptr, reinterpret_cast<const void*>(std::uintptr_t{0xDEADBEEF})),
            "exception at DEADBEEF.");
  // A null address prints as eight zeros, which is the head the length test below relies on.
  EXPECT_EQ(TCustomApplication::RunErrorText(nullptr, nullptr), "exception at 00000000.");
}

TEST(RunErrorText, CutToTheFirst255Characters) {
  // The head is 23 characters, leaving 232 for the message within 255.
  const std::string head = "exception at 00000000:\n";
  // The full stop is added before the cut, so a long text loses it.
  std::runtime_error longer(std::string(300, 'a'));
  // 300 'a's make 23 + 300 + 1 = 324 characters; cut to 255, that is the head and 232 'a's,
  // without the stop.
  std::string text = TCustomApplication::RunErrorText(&longer, nullptr);
  EXPECT_EQ(text, head + std::string(255 - head.size(), 'a'));

  // 231 'b's make 23 + 231 + 1 = 255 exactly, so nothing is cut and the stop stays.
  std::runtime_error fits(std::string(254 - head.size(), 'b'));
  text = TCustomApplication::RunErrorText(&fits, nullptr);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.back(), '.');

  // 232 'c's make 256 with the stop, so the cut removes just the stop.
  std::runtime_error justOver(std::string(255 - head.size(), 'c'));
  text = TCustomApplication::RunErrorText(&justOver, nullptr);
  EXPECT_EQ(text, head + std::string(255 - head.size(), 'c'));
}

// A run step that fails on chosen calls and counts them.
class FailingApp : public TCustomApplication {
 public:
  // Message throws frame::Exception, Standard a std::runtime_error, Other an int, which has no
  // message; None requests a stop normally.
  enum class Failure { None, Message, Standard, Other };
  FailingApp(Failure first, Failure later)
      : TCustomApplication({"prog"}), first_(first), later_(later) {}
  int Calls = 0;

 protected:
  void RunStep() override {
    ++Calls;
    if (Calls > 5) RequestStop();  // a broken cycle must not spin forever
    // first_ decides the first call only; every later call uses later_.
    switch (Calls == 1 ? first_ : later_) {
      case Failure::Message: throw frame::Exception("socket layer gone");
      case Failure::Standard: throw std::runtime_error("bad state.");
      case Failure::Other: throw 42;
      case Failure::None: RequestStop(); return;
    }
  }

 private:
  Failure first_, later_;
};

// With HaltOnRunError, one escaping error prints one report and ends the cycle: the step runs once
// and a stop is requested though the step never asked; [0-9A-F]{8} accepts whatever address is
// printed.
TEST(RunCycle, AnEscapingErrorIsReportedOnceAndEndsTheCycle) {
  using F = FailingApp::Failure;
  struct Case {
    F Failure;
    std::string Pattern;
  };
  const std::vector<Case> cases = {
      // The break inside the report is part of its text; only its end is
      // the platform's line end.
      {F::Message, "exception at [0-9A-F]{8}:\nsocket layer gone\\." + kEol},
      {F::Standard, "exception at [0-9A-F]{8}:\nbad state\\." + kEol},
      {F::Other, "exception at [0-9A-F]{8}\\." + kEol},
      {F::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern);
    FailingApp app(c.Failure, c.Failure);
    app.HaltOnRunError = true;
    StdoutCapture out;
    app.RunCycle();
    std::string text = out.Finish();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.Pattern))) << text;
    EXPECT_EQ(app.Calls, 1);
    EXPECT_TRUE(app.StopRequested());
  }
}

// With HaltOnRunError left at its default, the first call's report is printed and the cycle calls
// the step again, whose None case stops it.
TEST(RunCycle, WithoutHaltOnRunErrorTheStepRunsAgain) {
  FailingApp app(FailingApp::Failure::Message, FailingApp::Failure::None);
  StdoutCapture out;
  app.RunCycle();
  std::string text = out.Finish();
  EXPECT_EQ(app.Calls, 2);
  // The report "exception at ...:\nsocket layer gone." plus kEol holds two '\n': the one inside
  // the text and the line end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one report
}

TEST(RunCycle, TheApplicationHaltsOnRunErrors) {
  // TAmbrel turns on HaltOnRunError and starts bound to all interfaces with no target port and no
  // wait; neither service runs until started.
  TAmbrel app({"ambrel"});
  EXPECT_TRUE(app.HaltOnRunError);
  EXPECT_EQ(app.Settings.Address, "0.0.0.0");
  EXPECT_EQ(app.Settings.BindPort, "55012");
  EXPECT_EQ(app.Settings.Port, "");
  EXPECT_EQ(app.Settings.WaitMs, 0);
  EXPECT_FALSE(app.TcpService->Running);
  EXPECT_FALSE(app.UdpService->Running);
}

}  // namespace
