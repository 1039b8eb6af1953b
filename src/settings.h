// The run's settings: every option read once, from the parameters, into one
// plain value before anything starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/application.h"

// The bind port of a run that names none.
extern const char* const kDefaultBindPort;

// What a run does.
enum class TRunKind { Help, Version, Send };

// Fields grouped as the options are (one per run: padding costs nothing).
struct TSettings {  // NOLINT(clang-analyzer-optin.performance.Padding)
  TRunKind Run = TRunKind::Send;
  int32_t UseUdp = 0;   // 0: TCP, 1: UDP
  int32_t HexMode = 0;  // 0: plain text, 1: hex text
  bool Quiet = false;
  bool Reply = false;  // also read the sending socket during the wait
  bool Json = false;   // JSON Lines instead of text
  // Answers awaited (-e): the wait ends once they are shown, and the exit
  // status says whether they came. -1: not asked for.
  int32_t Expect = -1;
  bool ExpectGiven = false;  // also when its count could not be read
  // The payload from this file ("-": standard input) instead of Data.
  std::string_view File;
  bool FileGiven = false;
  // A TCP connect gives up after this long. -1: the system's time-out.
  int32_t ConnectTimeoutMs = -1;
  // An answer counts (toward -e) only when its data holds these bytes
  // (-m, or -M in hex).
  std::string Match;
  bool MatchGiven = false;
  // Rounds to send (-n), one every IntervalMs (-i). 0: one send, no rounds.
  int32_t Rounds = 0;
  int32_t IntervalMs = 1000;
  // An option value that cannot be used: the run stops with this error
  // (text after "Error: ") before it sends.
  std::string Invalid;
  std::string BindPort = kDefaultBindPort;
  int32_t WaitMs = 0;
  std::string Address = "0.0.0.0";
  std::string Port;  // "0" when none was given
  // The payload as given: a view of a parameter, valid as long as they are.
  std::string_view Data;
  // The UDP sending socket may send to a broadcast address (-B).
  bool Broadcast = false;
  // The local address the sending socket is bound to (-s); "" for the
  // system's choice. It also picks the interface of multicast and
  // broadcast, and of the groups joined.
  std::string_view Source;
  // IP TTL and multicast TTL (hop limits over IPv6) of what is sent; 0 for
  // the system's.
  int32_t Ttl = 0;
  // Multicast groups the UDP bind-port service joins, in the order given.
  std::vector<std::string_view> Groups;
  // Only the bind-port services run (-l): nothing is sent.
  bool Listen = false;
  bool TargetGiven = false;  // -a, -p, -d or -f: what -l cannot do
  // The warnings that the run prints before it sends.
  bool PortWarning = false;  // no destination port: port 0
  bool DataWarning = false;  // nothing to send
};

// What a run does, decided once from its settings before anything starts;
// nothing after that asks the settings again.
struct TRunPlan {
  TRunKind Run = TRunKind::Send;
  // A wait above 0, or rounds: answers are shown, interrupts are caught,
  // the output writer is ready for them.
  bool Waiting = false;
  int32_t WaitMs = 0;    // as read (the end event shows it), used only while Waiting
  bool Json = false;     // JSON Lines (a send run's; help and version stay text)
  bool Replies = false;  // the sending socket is read during the wait
  // The wait ends once this many answers were shown (-e with a wait).
  bool EndsOnAnswers = false;
  size_t Answers = 0;
  bool Judged = false;  // -e: the exit status judges the run
  // Only the bind-port services run (-l); with a wait of 0 they run until
  // an interrupt or until the answers asked for came.
  bool Listening = false;
  // The bind-port services also listen on IPv6: the destination is an IPv6
  // address, the run only listens, or an IPv6 group is joined.
  bool Ipv6AtBindPort = false;
  bool Matching = false;  // only answers that hold Settings.Match count
  // -n: rounds to send, each every IntervalMs; 0: one send, no rounds.
  uint32_t Rounds = 0;
  int32_t IntervalMs = 0;
};

TRunPlan PlanRun(const TSettings& s);

// Text held in a table row itself rather than pointed to: every pointer in
// a table costs the loader a relocation at each start.
template <size_t N>
struct TRowText {
  char Text[N]{};
  unsigned char Size = 0;
  template <size_t M>
  consteval TRowText(const char (&text)[M]) {  // NOLINT(google-explicit-constructor)
    static_assert(M <= N && M - 1 <= 255, "text too long for its row");
    for (size_t i = 0; i + 1 < M; ++i) Text[i] = text[i];
    Size = static_cast<unsigned char>(M - 1);
  }
  constexpr operator std::string_view() const { return {Text, Size}; }  // NOLINT
  constexpr bool empty() const { return Size == 0; }
};

// One option of the command line, declared once: its keys, the name of its
// value ("" for a flag), its help text, and what it does to the settings.
// Fields in the order a row reads (a few dozen rows: padding costs nothing).
struct TOptionSpec {  // NOLINT(clang-analyzer-optin.performance.Padding)
  char Short;         // '\0': only the long key
  TRowText<16> Long;
  TRowText<16> Value;
  TRowText<80> Help;
  void (*Apply)(TSettings& s, std::string_view value);
  // Applied once per occurrence, in command-line order, instead of once
  // with the value that counts.
  bool Repeats = false;
};

// Every option, in the order of the help text. Options are read in this
// order too: of two that set the same thing, the later one wins (-x over
// -A, -u over -t, whatever the order on the command line).
std::span<const TOptionSpec> Options();

// The option's help line: " -b, --bind <port>" (a long key alone: "     --ttl
// <n>"), then its text from the 32nd column on.
std::string HelpLine(const TOptionSpec& option);

// Reads the settings from the parameters, with the defaults where an option
// is missing. A help or version run reads nothing else.
TSettings ReadSettings(const frame::TCustomApplication& params);

// Reads a 32-bit integer: blanks, sign, $/x/0x/%/& prefixes.
std::optional<int32_t> TextToInt32(std::string_view text);
