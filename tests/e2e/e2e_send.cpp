// End to end, the sending side: the built tool run as a user runs it, with
// real peers on loopback. Every run must leave stderr empty (sanitizer
// reports go there) and exit with status 0.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_common.h"
#include "launcher.h"
#include "loopback_peers.h"
#include "ports.h"
#include "system_sockets.h"
#include "timing.h"
#include "tool_output.h"
#include "tool_under_test.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A sending run with a bind port of its own; prepended so that a value
// option can still be the last parameter.
RunResult Send(const Args& args, RunOptions opts = {}) {
  PortHold bind;
  Args all{"-b", bind.Text()};
  all.insert(all.end(), args.begin(), args.end());
  opts.Holds.push_back(&bind);
  return RunTool(all, opts);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + Eol();
  return out;
}

// Cases of a table that a platform cannot run are left out there, and the
// test then says so.
struct LeftOut {
  std::vector<std::string> Names;
  std::string Why;
  void Add(const std::string& name, const std::string& why) {
    Names.push_back(name);
    Why = why;
  }
  std::string Text() const { return ::testing::PrintToString(Names) + " left out: " + Why; }
};

std::string Expand(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [key, value] : vars)
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  return s;
}

std::vector<std::string> Expand(std::vector<std::string> v,
                                const std::map<std::string, std::string>& vars) {
  for (auto& s : v) s = Expand(s, vars);
  return v;
}

// Bytes 1..251 over and over: no NUL (argv cannot carry one), and a period
// that no 64 KiB chunk boundary lines up with, so reordering shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 251);
  return s;
}

// Compares big byte strings without printing them whole.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << i;
}

// ---- help and version ----------------------------------------------------------

// The help text up to the two credit lines, whose wording is free.
std::string HelpHead(const std::string& name) { return Joined(ExpectedHelpHead(name)); }

// Title, the help text for the given program name, then two credit lines.
void ExpectHelp(const std::string& out, const std::string& name) {
  const std::string head = kTitle + Eol() + HelpHead(name);
  ASSERT_EQ(out.substr(0, head.size()), head);
  std::vector<std::string> credits = Lines(out.substr(head.size()));
  ASSERT_EQ(credits.size(), 2u) << out;
  EXPECT_FALSE(credits[0].empty());
  EXPECT_FALSE(credits[1].empty());
  EXPECT_TRUE(out.size() >= Eol().size() &&
              out.compare(out.size() - Eol().size(), Eol().size(), Eol()) == 0);
}

TEST(HelpAndVersion, HelpWinsOverEverything) {
  const std::vector<Args> cases = {
      {},
      {"-h"},
      {"--help"},
      {"-help"},
      {"--h"},
      {"--help=no"},
      {"-v", "-h"},
      {"--help", "--version"},
      {"-u", "-a", "no such host.invalid", "-p", "1", "-d", "x", "-h"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ExpectHelp(RunTool(args).Out, ToolFileName());
  }
}

TEST(HelpAndVersion, VersionLines) {
  const std::string want =
      kTitle + Eol() + "Build date: 2014/09/17" + Eol() + "Target OS: " + TargetOs() + Eol();
  const std::vector<Args> cases = {
      {"-v"},
      {"--version"},
      {"-version"},
      {"--v"},
      // nothing is sent: the host would give an error line
      {"-u", "-a", "no such host.invalid", "-p", "1", "-d", "x", "--version"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(RunTool(args).Out, want);
  }
}

// A Windows build loads its socket library as it starts, so that it can say
// so when the library cannot be loaded: that line alone, and a failure
// status. Wine can make the library unloadable (a DLL override); elsewhere
// there is nothing to take away.
TEST(Startup, WithoutTheSocketLibraryOnlyTheLoadErrorIsPrinted) {
  const std::vector<std::string>& emulator = Emulator();
  const bool wine = std::any_of(emulator.begin(), emulator.end(), [](const std::string& w) {
    return w.find("wine") != std::string::npos;
  });
  if (!WindowsTool() || !wine)
    GTEST_SKIP() << "only a Windows build under Wine can be run without its socket library";
  const char* given = std::getenv("WINEDLLOVERRIDES");
  const std::string others = given != nullptr && *given != '\0' ? std::string(";") + given : "";
  const std::vector<Args> cases = {
      {},
      {"-h"},
      {"-v"},
      {"-u", "-a", "127.0.0.1", "-p", "9", "-d", "x", "-w", "100"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    for (bool unloadable : {true, false}) {
      // The same command with the library left alone is the control: it
      // starts as usual.
      RunOptions opts;
      opts.Program = "env";
      Args command = {"WINEDLLOVERRIDES=" + std::string(unloadable ? "ws2_32=d" : "") + others};
      for (const std::string& word : ToolCommand()) command.push_back(word);
      command.insert(command.end(), args.begin(), args.end());
      RunResult r = RunAmbrel(command, opts);
      EXPECT_FALSE(r.TimedOut);
      EXPECT_EQ(r.Err, "");
      if (unloadable) {
        EXPECT_EQ(r.Out, "Error loading Socket interface (ws2_32.dll)!" + Eol());
        EXPECT_NE(r.ExitStatus, 0);
      } else {
        EXPECT_EQ(r.Out.rfind(kTitle + Eol(), 0), 0u) << r.Out;
        EXPECT_EQ(r.ExitStatus, 0);
      }
    }
  }
}

// A directory of its own, removed at the end.
struct TempDir {
  fs::path Path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ambrel-e2e-XXXXXX").string();
    Path = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) fs::remove_all(Path, ec);
  }
};

// However the tool is invoked, the name comes from the executable file.
TEST(HelpAndVersion, UsageShowsTheExecutablesOwnName) {
  const fs::path bin = ToolBin();
  {
    SCOPED_TRACE("through a relative path");
    RunOptions opts;
    opts.ToolPath = fs::relative(bin).string();
    ExpectHelp(RunTool({}, opts).Out, ToolFileName());
  }

  // A copy under another name shows that name, extension included. It sits
  // beside the original, where a cross build finds the libraries it needs.
  const std::string ext = bin.extension().empty() ? ".bin" : bin.extension().string();
  const std::string name = "renamed-tool-" + std::to_string(::getpid()) + ext;
  TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  fs::path copy = bin.parent_path() / name;
  std::error_code ec;
  if (!fs::copy_file(bin, copy, ec)) {
    copy = dir.Path / name;
    ASSERT_TRUE(fs::copy_file(bin, copy, ec)) << ec.message();
  }
  struct Remove {
    fs::path Path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(Path, ignored);
    }
  } removeCopy{copy};
  fs::permissions(copy, fs::perms::owner_all);
  {
    SCOPED_TRACE(copy.string());
    RunOptions opts;
    opts.ToolPath = copy.string();
    ExpectHelp(RunTool({"--help"}, opts).Out, name);
  }

  if (UnderEmulator()) GTEST_SKIP() << "argv[0] and links are the emulator's to pass on";
  struct Invocation {
    std::string Argv0, ToolPath;
    std::string Name;
  };
  const std::vector<Invocation> invocations = {
      {"ambrel", bin, ToolFileName()},
      {"./some/dir/other-name", bin, ToolFileName()},
      {"/usr/local/bin/other-name.exe", bin, ToolFileName()},
      // A link shows the file it leads to.
      {"alias", (dir.Path / "alias").string(), name},
  };
  fs::create_symlink(copy, dir.Path / "alias");
  for (const Invocation& inv : invocations) {
    SCOPED_TRACE(inv.Argv0 + " / " + inv.ToolPath);
    RunOptions opts;
    opts.Argv0 = inv.Argv0;
    opts.ToolPath = inv.ToolPath;
    ExpectHelp(RunTool({}, opts).Out, inv.Name);
  }
}

// ---- runs against one loopback peer ----------------------------------------------

struct SinkCase {
  std::string Name;
  Args Argv;                            // {P}: the peer's port; {C}: a port that refuses
  bool Udp = false;                     // the peer is a UDP socket, else a TCP listener
  std::vector<std::string> Out;         // lines after the title; {L}: the port the peer saw
  std::optional<std::string> Received;  // what reached the peer; nullopt: nothing
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.Name; }

class SinkRun : public ::testing::TestWithParam<SinkCase> {};

TEST_P(SinkRun, PrintsAndDelivers) {
  const SinkCase& c = GetParam();
  std::unique_ptr<TcpSink> tcp;
  std::unique_ptr<UdpSink> udp;
  if (c.Udp)
    udp = std::make_unique<UdpSink>();
  else
    tcp = std::make_unique<TcpSink>();
  // Held, never listening, for the whole run: a connect is refused there.
  PortHold refusing;
  std::map<std::string, std::string> vars = {
      {"{P}", std::to_string(c.Udp ? udp->Port() : tcp->Port())},
      {"{C}", refusing.Text()},
  };
  const Args args = Expand(c.Argv, vars);
  if (!FitsCommandLine(args)) GTEST_SKIP() << kNeedsLongCommandLine;
  RunResult r = Send(args);

  vars["{L}"] = "(no peer port)";
  if (c.Received) {
    if (c.Udp) {
      UdpSink::Datagram d;
      ASSERT_TRUE(udp->Receive(d, Scaled(5000))) << r.Out;
      EXPECT_TRUE(SameBytes(d.Data, *c.Received));
      vars["{L}"] = std::to_string(d.PeerPort);
      EXPECT_FALSE(udp->Receive(d, 50)) << "a second datagram";
    } else {
      std::vector<TcpSink::Conn> conns = tcp->WaitConnections(1, Scaled(5000));
      ASSERT_EQ(conns.size(), 1u) << r.Out;
      EXPECT_TRUE(SameBytes(conns[0].Data, *c.Received));
      vars["{L}"] = std::to_string(conns[0].PeerPort);
    }
  } else if (c.Udp) {
    UdpSink::Datagram d;
    EXPECT_FALSE(udp->Receive(d, 300)) << "unexpected datagram";
  } else {
    EXPECT_TRUE(tcp->WaitConnections(1, 300).empty()) << "unexpected connection";
  }
  EXPECT_EQ(r.Out, kTitle + Eol() + Joined(Expand(c.Out, vars)));
}

std::string CaseName(const ::testing::TestParamInfo<SinkCase>& info) { return info.param.Name; }

const std::string kTcpLine = "TCP ({L})://127.0.0.1:{P} ";
const std::string kUdpLine = "UDP ({L})://127.0.0.1:{P} ";
const std::string kPortZero = "Warning: you are sending on port zero!";
const std::string kNoData = "Warning: no data to send!";
const std::string kBadHex = "Error: hex value not valid!";
const std::string kRefused = "Error: Connection refused";
const std::string kNoHost = "Error: Host not found";
const std::string kNoService = "Error: Other Winsock error (10109)";
const std::string kHere = "127.0.0.1";
const std::string kUnknownHost = "no such host.invalid";  // rejected locally

// Option syntax, observed through what is printed and what arrives.
INSTANTIATE_TEST_SUITE_P(
    Options, SinkRun,
    ::testing::Values(
        SinkCase{"Plain",
                 {"-a", kHere, "-p", "{P}", "-d", "hello"},
                 false,
                 {kTcpLine + "hello"},
                 "hello"},
        SinkCase{"HexOverPlainHexFirst",
                 {"-x", "-A", "-a", kHere, "-p", "{P}", "-d", "41 42 43"},
                 false,
                 {kTcpLine + "41 42 43 "},
                 "ABC"},
        SinkCase{"HexOverPlainPlainFirst",
                 {"-A", "-x", "-a", kHere, "-p", "{P}", "-d", "41 42 43"},
                 false,
                 {kTcpLine + "41 42 43 "},
                 "ABC"},
        SinkCase{"HexOverPlainLongNames",
                 {"--hex", "--ASCII", "--address=" + kHere, "--port={P}", "--data=4a4B"},
                 false,
                 {kTcpLine + "4a 4b "},
                 "JK"},
        SinkCase{"UdpOverTcpUdpFirst",
                 {"-u", "-t", "-a", kHere, "-p", "{P}", "-d", "hello"},
                 true,
                 {kUdpLine + "hello"},
                 "hello"},
        SinkCase{"UdpOverTcpTcpFirst",
                 {"--tcp", "--udp", "-a", kHere, "-p", "{P}", "-d", "hello"},
                 true,
                 {kUdpLine + "hello"},
                 "hello"},
        SinkCase{"QuietHidesOnlyTheSendLine",
                 {"-q", "-a", kHere, "-p", "{P}", "-d", "hello"},
                 false,
                 {},
                 "hello"},
        SinkCase{"QuietLongName",
                 {"--quiet", "-u", "-a", kHere, "-p", "{P}", "-d", "hello"},
                 true,
                 {},
                 "hello"},
        // Keys are case-sensitive: none of these is a flag of the tool.
        SinkCase{"WrongCaseFlagsIgnored",
                 {"-Q", "-X", "-U", "--ascii", "--HEX", "-a", kHere, "-p", "{P}", "-d", "41"},
                 false,
                 {kTcpLine + "41"},
                 "41"},
        // -A is the plain flag, not the address: a case-blind lookup of
        // "a" would find it last and take "-p" as the address.
        SinkCase{"PlainFlagIsNotTheAddress",
                 {"-a", kHere, "-A", "-p", "{P}", "-d", "hi"},
                 false,
                 {kTcpLine + "hi"},
                 "hi"},
        SinkCase{"ShortKeyIsTheWholeText",
                 {"-a", kHere, "-p{P}", "-d", "x"},
                 false,
                 {kPortZero, kRefused},
                 std::nullopt},
        SinkCase{"ShortFormHasNoEquals",
                 {"-a", kHere, "-p={P}", "-d", "x"},
                 false,
                 {kPortZero, kRefused},
                 std::nullopt},
        SinkCase{"LetterInLongFormWithEquals",
                 {"-a", kHere, "--p={P}", "-d", "x"},
                 false,
                 {kTcpLine + "x"},
                 "x"},
        SinkCase{"LongFormTakesNoNextParameter",
                 {"-a", kHere, "--port", "{P}", "-d", "x"},
                 false,
                 {kPortZero, kRefused},
                 std::nullopt},
        SinkCase{"LongNameInShortForm",
                 {"-address", kHere, "-port", "{P}", "-data", "x"},
                 false,
                 {kTcpLine + "x"},
                 "x"},
        SinkCase{"ValueStartsAfterFirstEquals",
                 {"-a", kHere, "-p", "{P}", "--data=a=b"},
                 false,
                 {kTcpLine + "a=b"},
                 "a=b"},
        SinkCase{"PortZeroGivenWarnsNothing",
                 {"-a", kHere, "--port=0", "-d", "x"},
                 false,
                 {kRefused},
                 std::nullopt},
        SinkCase{"LastDataWithoutValue",
                 {"-a", kHere, "-p", "{P}", "-d", "hello", "-d"},
                 false,
                 {kNoData, kTcpLine},
                 ""},
        // The next parameter is the value even when it looks like an
        // option: the address "-p" is no host (left at 0.0.0.0, the run
        // would reach the peer), and the port "-a" no service (left empty,
        // it would warn of port zero).
        SinkCase{"AddressTakesDashValue",
                 {"-a", "-p", "{P}", "-d", "x"},
                 false,
                 {kNoHost},
                 std::nullopt},
        SinkCase{"PortTakesDashValue",
                 {"-p", "-a", "-a", kHere, "-d", "x"},
                 false,
                 {kNoService},
                 std::nullopt},
        // ... and it still counts as an option itself.
        SinkCase{"DataTakesDashValue",
                 {"-a", kHere, "-p", "{P}", "-d", "-x"},
                 false,
                 {kBadHex, kTcpLine + "30 "},
                 "0"},
        SinkCase{"StraysAndUnknownOptionsIgnored",
                 {"stray", "--unknown", "-z", "-", "--", "-a", kHere, "--zz=1", "-p", "{P}", "k=v",
                  "-d", "hi", "tail"},
                 false,
                 {kTcpLine + "hi"},
                 "hi"},
        SinkCase{"LastOccurrenceWins",
                 {"-a", kUnknownHost, "-a", kHere, "-p", "{C}", "-p", "{P}", "-d", "first", "-d",
                  "second"},
                 false,
                 {kTcpLine + "second"},
                 "second"},
        SinkCase{"LetterOutranksLaterLongName",
                 {"-a", kHere, "-p", "{P}", "-d", "short", "--address=" + kUnknownHost,
                  "--port={C}", "--data=long"},
                 false,
                 {kTcpLine + "short"},
                 "short"},
        SinkCase{"LetterOutranksEarlierLongName",
                 {"--address=" + kUnknownHost, "--port={C}", "--data=long", "-a", kHere, "-p",
                  "{P}", "-d", "short"},
                 false,
                 {kTcpLine + "short"},
                 "short"}),
    CaseName);

// Warnings come first, in this order, and quiet mode keeps them and every
// error line.
INSTANTIATE_TEST_SUITE_P(
    Warnings, SinkRun,
    ::testing::Values(
        SinkCase{
            "BothWarnings", {"-a", kHere}, false, {kPortZero, kNoData, kRefused}, std::nullopt},
        SinkCase{"BothWarningsQuiet",
                 {"-q", "-a", kHere},
                 false,
                 {kPortZero, kNoData, kRefused},
                 std::nullopt},
        SinkCase{"NoDataQuietUdp", {"-q", "-u", "-a", kHere, "-p", "{P}"}, true, {kNoData}, ""},
        SinkCase{"EmptyValues",
                 {"-a", kHere, "-p", "", "-d", ""},
                 false,
                 {kPortZero, kNoData, kRefused},
                 std::nullopt}),
    CaseName);

// What the sender puts on the wire and prints.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SinkRun,
    ::testing::Values(SinkCase{"UdpPlain",
                               {"-u", "-a", kHere, "-p", "{P}", "-d", "hello udp"},
                               true,
                               {kUdpLine + "hello udp"},
                               "hello udp"},
                      SinkCase{"TcpHex",
                               {"-x", "-a", kHere, "-p", "{P}", "-d", "41 42 43"},
                               false,
                               {kTcpLine + "41 42 43 "},
                               "ABC"},
                      SinkCase{"UdpHex",
                               {"-u", "-x", "-a", kHere, "-p", "{P}", "-d", "00ff 7F"},
                               true,
                               {kUdpLine + "00 ff 7f "},
                               std::string("\0\xff\x7f", 3)},
                      SinkCase{"HexBlanksAnywhereOddDigitIgnored",
                               {"-x", "-a", kHere, "-p", "{P}", "-d", " 4 1\t42 \t4"},
                               false,
                               {kTcpLine + "41 42 "},
                               "AB"},
                      SinkCase{"HexOnlyBlanks",
                               {"-u", "-x", "-a", kHere, "-p", "{P}", "-d", " \t "},
                               true,
                               {kUdpLine},
                               ""},
                      SinkCase{"HexInvalidSendsZero",
                               {"-x", "-a", kHere, "-p", "{P}", "-d", "41 4G"},
                               false,
                               {kBadHex, kTcpLine + "30 "},
                               "0"},
                      SinkCase{"HexInvalidSendsZeroUdp",
                               {"-u", "-x", "-a", kHere, "-p", "{P}", "-d", "41,42"},
                               true,
                               {kBadHex, kUdpLine + "30 "},
                               "0"},
                      SinkCase{"TcpEmptyOpensAndCloses",
                               {"-a", kHere, "-p", "{P}", "-d", ""},
                               false,
                               {kNoData, kTcpLine},
                               ""},
                      SinkCase{"UdpEmptyIsOneEmptyDatagram",
                               {"-u", "-a", kHere, "-p", "{P}"},
                               true,
                               {kNoData, kUdpLine},
                               ""},
                      SinkCase{"LocalhostResolvesLocally",
                               {"-a", "localhost", "-p", "{P}", "-d", "hi"},
                               false,
                               {"TCP ({L})://localhost:{P} hi"},
                               "hi"},
                      SinkCase{"LocalhostUdp",
                               {"-u", "-a", "localhost", "-p", "{P}", "-d", "hi"},
                               true,
                               {"UDP ({L})://localhost:{P} hi"},
                               "hi"}),
    CaseName);

// Error lines: no send line, nothing delivered, quiet or not.
INSTANTIATE_TEST_SUITE_P(
    Errors, SinkRun,
    ::testing::Values(
        SinkCase{"Refused", {"-a", kHere, "-p", "{C}", "-d", "x"}, false, {kRefused}, std::nullopt},
        SinkCase{"RefusedQuiet",
                 {"-q", "-a", kHere, "-p", "{C}", "-d", "x"},
                 false,
                 {kRefused},
                 std::nullopt},
        // The hex text is converted only after a connect that worked.
        SinkCase{"RefusedHexNotConverted",
                 {"-x", "-a", kHere, "-p", "{C}", "-d", "zz"},
                 false,
                 {kRefused},
                 std::nullopt},
        SinkCase{"HostNotFoundTcp",
                 {"-a", kUnknownHost, "-p", "{P}", "-d", "x"},
                 false,
                 {kNoHost},
                 std::nullopt},
        SinkCase{"HostNotFoundUdp",
                 {"-u", "-a", kUnknownHost, "-p", "{P}", "-d", "x"},
                 true,
                 {kNoHost},
                 std::nullopt},
        SinkCase{"HostNotFoundQuietHex",
                 {"-q", "-x", "-u", "-a", kUnknownHost, "-p", "{P}", "-d", "zz"},
                 true,
                 {kNoHost},
                 std::nullopt},
        SinkCase{"UnknownServiceTcp",
                 {"-a", kHere, "-p", "no-such-service", "-d", "x"},
                 false,
                 {kNoService},
                 std::nullopt},
        SinkCase{"UnknownServiceUdpQuiet",
                 {"-q", "-u", "-a", kHere, "-p", "no-such-service", "-d", "x"},
                 true,
                 {kNoService},
                 std::nullopt},
        SinkCase{"UdpTooLong",
                 {"-u", "-a", kHere, "-p", "{P}", "-d", std::string(70000, 'm')},
                 true,
                 {"Error: Message too long"},
                 std::nullopt}),
    CaseName);

TEST(Sender, UdpToAPortNobodyListensOnStillSucceeds) {
  const std::string port = std::to_string(FreePort());
  RunResult r = Send({"-u", "-a", kHere, "-p", port, "-d", "x"});
  EXPECT_TRUE(std::regex_match(
      r.Out, std::regex(kTitle + Eol() + "UDP \\([1-9][0-9]*\\)://127\\.0\\.0\\.1:" + port + " x" +
                        Eol())))
      << r.Out;
}

TEST(Sender, LargeTcpPayloadArrivesWholeAndInOrder) {
  // Linux caps one argument at 131071 bytes; still two chunks and more.
  const std::string payload = Pattern(131000);
  if (!FitsCommandLine({payload})) GTEST_SKIP() << kNeedsLongCommandLine;
  TcpSink sink;
  const std::string port = std::to_string(sink.Port());
  RunResult r = Send({"-a", kHere, "-p", port, "-d", payload});
  std::vector<TcpSink::Conn> conns = sink.WaitConnections(1, Scaled(10000));
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(SameBytes(conns[0].Data, payload));
  const std::string line =
      "TCP (" + std::to_string(conns[0].PeerPort) + ")://127.0.0.1:" + port + " " + payload + Eol();
  EXPECT_TRUE(SameBytes(r.Out, kTitle + Eol() + line));
}

// A socket on ::1, or -1 where the host has no IPv6 loopback.
int BindLoopback6(int type, int& port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin6_port);
  return fd;
}

TEST(Sender, Ipv6LoopbackDestination) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    int port = 0;
    int fd = BindLoopback6(udp ? SOCK_DGRAM : SOCK_STREAM, port);
    if (fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    Args args = {"-a", "::1", "-p", std::to_string(port), "-d", "six"};
    if (udp) args.insert(args.begin(), "-u");
    // The handshake completes in the backlog, so the run can end first.
    RunResult r = Send(args);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, Scaled(5000)), 1);
    sockaddr_in6 peer{};
    socklen_t len = sizeof(peer);
    std::string data;
    if (udp) {
      char buf[64];
      ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(n, 0);
      data.assign(buf, static_cast<size_t>(n));
    } else {
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      ASSERT_GE(c, 0);
      data = ReadAll(c, Scaled(5000));
      ::close(c);
    }
    ::close(fd);
    EXPECT_EQ(data, "six");
    EXPECT_EQ(r.Out, kTitle + Eol() + (udp ? "UDP (" : "TCP (") +
                         std::to_string(ntohs(peer.sin6_port)) + ")://::1:" + std::to_string(port) +
                         " six" + Eol());
  }
}

// The wait, observed through the tool's own listener: a TCP send to its
// own bind port is printed back only when the wait read is above 0.
TEST(Sender, WaitValueSwitchesResponsePrinting) {
  struct Case {
    Args Wait;
    bool Prints;
  };
  // Half a second (more for a slower tool), also in hex.
  const std::string ms = std::to_string(Scaled(500));
  char hexMs[16];
  std::snprintf(hexMs, sizeof(hexMs), "$%X", static_cast<unsigned>(Scaled(500)));
  const std::vector<Case> cases = {
      {{"-w", hexMs}, true},     {{"--wait=  " + ms}, true},  // leading blanks are read
      {{"-w", ms + " "}, false},                              // trailing blanks are not: 0
      {{"-w", "-1"}, false},     {{"-w", "5e2"}, false},     {{"-w"}, false},  // no value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Wait));
    PortHold hold;
    const std::string bind = hold.Text();
    Args args = {"-b", bind, "-a", kHere, "-p", bind, "-d", "hi"};
    args.insert(args.end(), c.Wait.begin(), c.Wait.end());
    RunOptions opts;
    opts.Holds = {&hold};
    RunResult r = RunTool(args, opts);
    std::vector<std::string> lines = Lines(r.Out);
    std::smatch m;
    std::string sendLine, localPort;
    for (const auto& l : lines)
      if (std::regex_match(l, m,
                           std::regex("TCP \\(([0-9]+)\\)://127\\.0\\.0\\.1:" + bind + " hi"))) {
        sendLine = l;
        localPort = m[1];
      }
    ASSERT_FALSE(sendLine.empty()) << r.Out;
    std::vector<std::string> want = {kTitle, sendLine};
    if (c.Prints) {
      want.push_back("Receive TCP response");
      want.push_back("From IP:127.0.0.1 Port:" + localPort + " hi 68 69 ");
    }
    // The report's two lines come in one write; the send line may precede
    // or follow them.
    if (lines.size() == 4 && lines[3] == sendLine)
      std::rotate(lines.begin() + 1, lines.begin() + 3, lines.end());
    EXPECT_EQ(lines, want) << r.Out;
  }
}

// ---- robustness ------------------------------------------------------------------

TEST(SendRobustness, HundredsOfParameters) {
  TcpSink sink;
  Args args;
  for (int i = 0; i < 300; ++i) {
    args.push_back("stray" + std::to_string(i));
    args.push_back("-unknown" + std::to_string(i));
  }
  const std::vector<std::string> tail = {"-a", kHere, "-p", std::to_string(sink.Port()),
                                         "-d", "many"};
  args.insert(args.end(), tail.begin(), tail.end());
  RunResult r = Send(args);
  std::vector<TcpSink::Conn> conns = sink.WaitConnections(1, Scaled(5000));
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Data, "many");
  EXPECT_EQ(r.Out, kTitle + Eol() + "TCP (" + std::to_string(conns[0].PeerPort) +
                       ")://127.0.0.1:" + std::to_string(sink.Port()) + " many" + Eol());
}

// Huge, odd and empty arguments, wherever they land.
TEST(SendRobustness, HugeOddAndEmptyArguments) {
  // A Windows program gets its arguments through the ANSI code page (the
  // command line is UTF-16 there): bytes above 127 arrive as that code page
  // has them, not as given. ASCII arrives whole on every system, and -x
  // carries any byte exactly.
  const int lastByte = WindowsTool() ? 127 : 255;
  std::string allBytes;
  for (int b = 1; b <= lastByte; ++b) allBytes += static_cast<char>(b);
  std::string everyByte, everyByteHex;
  for (int b = 0; b <= 255; ++b) {
    everyByte += static_cast<char>(b);
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x ", b);
    everyByteHex += hex;
  }
  const std::string huge(131000, 'h');
  std::string hugeHex;
  for (int i = 0; i < 65500; ++i) hugeHex += "41";
  std::string hugeHexLine;
  for (int i = 0; i < 65500; ++i) hugeHexLine += "41 ";

  struct Case {
    std::string Name;
    Args Argv;  // {P}: the TCP peer's port
    std::string Received;
    std::string Field;  // the payload field of the send line
  };
  const std::vector<Case> cases = {
      {"HugeStray", {huge, "-a", kHere, "-p", "{P}", "-d", "x"}, "x", "x"},
      {"HugeUnknownOption",
       {"-" + huge, "--" + huge + "=v", "-a", kHere, "-p", "{P}", "-d", "x"},
       "x",
       "x"},
      {"HugeWaitIsZero",
       {"-w", std::string(131000, '9'), "-a", kHere, "-p", "{P}", "-d", "x"},
       "x",
       "x"},
      {"HugeHexPayload",
       {"-x", "-a", kHere, "-p", "{P}", "-d", hugeHex},
       std::string(65500, 'A'),
       hugeHexLine},
      {"AllBytesPayload", {"-a", kHere, "-p", "{P}", "-d", allBytes}, allBytes, allBytes},
      {"EveryByteAsHex",
       {"-x", "-a", kHere, "-p", "{P}", "-d", everyByteHex},
       everyByte,
       everyByteHex},
      {"AllBytesElsewhere",
       {allBytes, "-" + allBytes, "--" + allBytes, "-a", kHere, "-p", "{P}", "-d", "x"},
       "x",
       "x"},
      {"EmptyStrings", {"", "-a", kHere, "", "-p", "{P}", "-w", "", "-d", "x", ""}, "x", "x"},
  };
  LeftOut leftOut;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TcpSink sink;
    const std::string port = std::to_string(sink.Port());
    const Args args = Expand(c.Argv, {{"{P}", port}});
    if (!FitsCommandLine(args)) {
      leftOut.Add(c.Name, kNeedsLongCommandLine);
      continue;
    }
    RunResult r = Send(args);
    std::vector<TcpSink::Conn> conns = sink.WaitConnections(1, Scaled(5000));
    ASSERT_EQ(conns.size(), 1u) << r.Out.substr(0, 200);
    EXPECT_TRUE(SameBytes(conns[0].Data, c.Received));
    EXPECT_TRUE(SameBytes(r.Out, kTitle + Eol() + "TCP (" + std::to_string(conns[0].PeerPort) +
                                     ")://127.0.0.1:" + port + " " + c.Field + Eol()));
  }
  if (!leftOut.Names.empty()) GTEST_SKIP() << leftOut.Text();
}

TEST(SendRobustness, StdoutClosedEarlyIsNoSignalAndNoHang) {
  // The send line is bigger than a pipe holds, so its write must meet the
  // closed pipe.
  const std::string payload = Pattern(131000);
  if (!FitsCommandLine({payload})) GTEST_SKIP() << kNeedsLongCommandLine;
  TcpSink sink;
  RunOptions opts;
  opts.CloseStdoutAfterFirstByte = true;
  RunResult r = Send({"-a", kHere, "-p", std::to_string(sink.Port()), "-d", payload}, opts);
  EXPECT_FALSE(r.Out.empty());
  std::vector<TcpSink::Conn> conns = sink.WaitConnections(1, Scaled(5000));
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(SameBytes(conns[0].Data, payload));
}

TEST(SendRobustness, PeerResetDuringLargeSendIsOneErrorLine) {
  // A tiny segment size and receive buffer keep both ends' buffers far below
  // the payload, so the send is still blocked when the reset comes.
  const std::string payload = Pattern(131000);
  if (!FitsCommandLine({payload})) GTEST_SKIP() << kNeedsLongCommandLine;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  int mss = 536, rcvbuf = 1;
  ::setsockopt(lfd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  std::atomic<bool> reset{false};
  std::thread peer([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, Scaled(10000)) != 1) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    linger li{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
    ::close(c);  // unread data and linger 0: a reset
    reset = true;
  });
  RunResult r = Send({"-a", kHere, "-p", std::to_string(port), "-d", payload});
  peer.join();
  ::close(lfd);
  ASSERT_TRUE(reset);
  std::vector<std::string> lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 2u) << r.Out.substr(0, 200);
  EXPECT_EQ(lines[0], kTitle);
  EXPECT_EQ(lines[1].rfind("Error: ", 0), 0u) << lines[1].substr(0, 200);
}

// ---- socat as the peer -------------------------------------------------------------

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SocatSink, ReceivesWhatIsSent) {
  const std::string socat = FindOnPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat not found (scripts/setup.sh installs it)";
  struct Case {
    std::string Name;
    bool Udp;
    Args Payload;  // options that give the payload
    std::string Received;
    std::string Field;
  };
  const std::string big = Pattern(131000);
  const std::vector<Case> cases = {
      {"TcpLarge", false, {"-d", big}, big, big},
      {"UdpHex", true, {"-x", "-d", "de AD be EF"}, "\xde\xad\xbe\xef", "de ad be ef "},
      {"UdpPlain", true, {"-d", "over udp"}, "over udp", "over udp"},
  };
  LeftOut leftOut;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!FitsCommandLine(c.Payload)) {
      leftOut.Add(c.Name, kNeedsLongCommandLine);
      continue;
    }
    TempDir dir;
    ASSERT_FALSE(dir.Path.empty());
    const fs::path file = dir.Path / "received";
    PortHold port;  // socat's until it starts
    const std::string p = port.Text();
    RunOptions peerOpts;
    peerOpts.Program = socat;
    peerOpts.Holds = {&port};
    BackgroundRun peer({"-u",
                        c.Udp ? "UDP-RECV:" + p + ",bind=127.0.0.1"
                              : "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr",
                        "OPEN:" + file.string() + ",creat"},
                       peerOpts);
    ASSERT_GT(peer.Pid(), 0);
    ASSERT_TRUE(WaitBound(c.Udp ? "udp" : "tcp", port.Port(), Scaled(5000)))
        << "socat did not bind";
    Args args = {"-a", kHere, "-p", p};
    if (c.Udp) args.push_back("-u");
    args.insert(args.end(), c.Payload.begin(), c.Payload.end());
    RunResult r = Send(args);
    if (c.Udp)  // socat keeps listening; wait for the bytes
      WaitUntil([&] { return ReadFile(file).size() >= c.Received.size(); }, Scaled(5000));
    else  // socat ends when the connection does
      EXPECT_TRUE(peer.Exited(Scaled(5000)));
    EXPECT_TRUE(SameBytes(ReadFile(file), c.Received));
    // The local port is socat's to see, not ours: check its shape only.
    const size_t cut = std::min(r.Out.find("://"), r.Out.size());
    EXPECT_TRUE(std::regex_match(
        r.Out.substr(0, cut),
        std::regex(kTitle + Eol() + (c.Udp ? "UDP" : "TCP") + " \\([1-9][0-9]*\\)")))
        << r.Out.substr(0, 200);
    EXPECT_TRUE(SameBytes(r.Out.substr(cut), "://127.0.0.1:" + p + " " + c.Field + Eol()));
  }
  if (!leftOut.Names.empty()) GTEST_SKIP() << leftOut.Text();
}

}  // namespace
