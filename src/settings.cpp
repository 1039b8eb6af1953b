// The run's settings, read from the parameters.
#include "settings.h"

#include <algorithm>

#include "hex.h"
#include "tool_limits.h"

const char* const kDefaultBindPort = "55012";

// Reads a 32-bit number: spaces or tabs, an optional sign, then a base prefix ('$', 'x', 'X' or
// "0x" for 16, '%' for 2, '&' for 8) or none for decimal. Any other character, trailing spaces
// included, rejects the whole text.
std::optional<int32_t> TextToInt32(std::string_view text) {
  if (text.size() > limits::kMaxNumberText) return std::nullopt;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < n && text[i] == '%') {
    base = 2;
    ++i;
  } else if (i < n && text[i] == '&') {
    base = 8;
    ++i;
  }
  while (i + 1 < n && text[i] == '0') ++i;  // keeps the text's last character
  if (i >= n) return std::nullopt;
  // Decimal must fit int32: "-2147483648" passes, "2147483648" does not. Other bases take any
  // 32-bit pattern, so "$FFFFFFFF" reads as -1.
  const uint64_t limit = base == 10 ? (negative ? 2147483648ULL : 2147483647ULL) : 4294967295ULL;
  uint64_t value = 0;
  for (; i < n; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // A digit too large for the base fails here, e.g. '2' in "%102" or '8' in "&18".
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so value never grows past limit times 16 plus 15 and cannot wrap.
    if (value > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(value);
  // Negating in unsigned avoids signed overflow: "-$1" gives 0xFFFFFFFF, read back as -1.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

namespace {

// A count or a time that must be read whole: nullopt unless 0 or more.
std::optional<int32_t> NonNegative(std::string_view text) {
  // Hex or binary texts that set the top bit read as negative and are rejected here.
  const std::optional<int32_t> n = TextToInt32(text);
  if (n && *n >= 0) return n;
  return std::nullopt;
}

void SetInvalid(TSettings& s, const char* why) {
  if (s.Invalid.empty()) s.Invalid = why;  // the first one found is said
}

// The twelve options every version had, then the later ones.
constexpr TOptionSpec kOptions[] = {
    {'h', "help", "", "Display this help.",
     [](TSettings& s, std::string_view) { s.Run = TRunKind::Help; }},
    {'v', "version", "", "Display version information",
     [](TSettings& s, std::string_view) {
       // Options are applied in table order, so help has always been set before this runs, and -h
       // wins over -v whatever their order on the command line.
       if (s.Run == TRunKind::Send) s.Run = TRunKind::Version;
     }},
    {'q', "quiet", "", "Quiet mode. Show only received data.",
     [](TSettings& s, std::string_view) { s.Quiet = true; }},
    {'A', "ASCII", "", "Send data as pure ASCII (Default).",
     [](TSettings& s, std::string_view) { s.HexMode = 0; }},
    {'x', "hex", "", "Send data as hex.", [](TSettings& s, std::string_view) { s.HexMode = 1; }},
    {'t', "tcp", "", "Use tcp procotol (Default).",
     [](TSettings& s, std::string_view) { s.UseUdp = 0; }},
    {'u', "udp", "", "Use udp procotol.", [](TSettings& s, std::string_view) { s.UseUdp = 1; }},
    {'b', "bind", "port", "Bind port (For received packets).",
     [](TSettings& s, std::string_view v) { s.BindPort = v; }},
    {'w', "wait", "milliseconds", "Wait up to <millisecs> for a response.",
     [](TSettings& s, std::string_view v) { s.WaitMs = TextToInt32(v).value_or(0); }},
    {'a', "address", "address", "Destination address.",
     [](TSettings& s, std::string_view v) {
       s.Address = v;
       // TargetGiven lets ReadSettings reject -l together with -a, -p, -d or -f.
       s.TargetGiven = true;
     }},
    {'p', "port", "port", "Destination port.",
     [](TSettings& s, std::string_view v) {
       s.Port = v;
       s.TargetGiven = true;
     }},
    {'d', "data", "data", "Data to send.",
     [](TSettings& s, std::string_view v) {
       s.Data = v;
       s.TargetGiven = true;
     }},
    {'r', "reply", "", "Also show replies on the sending socket.",
     [](TSettings& s, std::string_view) { s.Reply = true; }},
    {'j', "json", "", "Print JSON Lines, one event each.",
     [](TSettings& s, std::string_view) { s.Json = true; }},
    {'e', "expect", "n",
     "End the wait after <n> answers; exit 0 if they came, 1 if fewer, 2 on error.",
     [](TSettings& s, std::string_view v) {
       // Set even when the value is invalid, so PlanRun will not treat a bad -e as absent.
       s.ExpectGiven = true;
       if (const std::optional<int32_t> n = NonNegative(v))
         s.Expect = *n;
       else
         SetInvalid(s, "expected count not valid!");
     }},
    {'f', "file", "path", "Send the file's bytes (- for standard input).",
     [](TSettings& s, std::string_view v) {
       s.File = v;
       s.FileGiven = true;
       s.TargetGiven = true;
     }},
    {'c', "connect-timeout", "ms", "Give up a TCP connect after <ms> milliseconds.",
     [](TSettings& s, std::string_view v) {
       if (const std::optional<int32_t> ms = NonNegative(v))
         s.ConnectTimeoutMs = *ms;
       else
         SetInvalid(s, "connect time-out not valid!");
     }},
    {'B', "broadcast", "", "Allow sending to a broadcast address (UDP).",
     [](TSettings& s, std::string_view) { s.Broadcast = true; }},
    {'s', "source", "address", "Send from this local address and its interface.",
     [](TSettings& s, std::string_view v) { s.Source = v; }},
    {'\0', "ttl", "n", "IP TTL (1-255) of what is sent, multicast too.",
     [](TSettings& s, std::string_view v) {
       // Only 1 to 255 is taken; 0 or a negative number fails.
       if (const std::optional<int32_t> n = NonNegative(v); n && *n >= 1 && *n <= 255)
         s.Ttl = *n;
       else
         SetInvalid(s, "ttl not valid!");
     }},
    {'\0', "join", "group", "Show datagrams to this multicast group (UDP).",
     [](TSettings& s, std::string_view v) { s.Groups.push_back(v); }, true},
    {'l', "listen", "", "Send nothing; show what arrives at the bind port.",
     [](TSettings& s, std::string_view) { s.Listen = true; }},
    {'m', "match", "text", "Count only answers that hold <text>; implies -e 1.",
     [](TSettings& s, std::string_view v) {
       s.Match = v;
       // Without -e, PlanRun turns this into an expected count of 1.
       s.MatchGiven = true;
     }},
    {'M', "match-hex", "hex", "As --match, the bytes given as hex text.",
     [](TSettings& s, std::string_view v) {
       // A hex text that does not parse leaves Match and MatchGiven unchanged and records the
       // error.
       if (std::optional<std::string> bytes = ParseHexText(v)) {
         s.Match = std::move(*bytes);
         s.MatchGiven = true;
       } else {
         SetInvalid(s, "match hex value not valid!");
       }
     }},
    {'n', "count", "n", "Send <n> rounds; end with loss and round-trip times.",
     [](TSettings& s, std::string_view v) {
       const std::optional<int32_t> n = NonNegative(v);
       // Zero rounds or more than limits::kMaxRounds are refused.
       if (n && *n >= 1 && static_cast<uint32_t>(*n) <= limits::kMaxRounds)
         s.Rounds = *n;
       else
         SetInvalid(s, "round count not valid!");
     }},
    {'i', "interval", "ms", "Start a round every <ms> milliseconds (default 1000).",
     [](TSettings& s, std::string_view v) {
       // 0 is accepted here.
       if (const std::optional<int32_t> ms = NonNegative(v))
         s.IntervalMs = *ms;
       else
         SetInvalid(s, "interval not valid!");
     }},
};

// Where a help line's text starts.
constexpr size_t kHelpColumn = 31;

}  // namespace

std::span<const TOptionSpec> Options() { return kOptions; }

std::string HelpLine(const TOptionSpec& option) {
  // With a short name the line reads " -h, --help"; without one, five spaces and "--ttl", so every
  // long name starts in the same column.
  std::string line = " -";
  if (option.Short != '\0') {
    line += option.Short;
    line += ", -";
  } else {
    line = "     -";
  }
  line += '-';
  line += option.Long;
  if (!option.Value.empty()) {
    line += " <";
    line += option.Value;
    line += '>';
  }
  // Pads to kHelpColumn but always adds at least one space. Example: " -c, --connect-timeout <ms>"
  // is 27 characters, so it gets 4 spaces and the help starts at 31.
  line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
  line += option.Help;
  return line;
}

TSettings ReadSettings(const frame::TCustomApplication& params) {
  TSettings s;
  // No parameters at all shows help.
  if (params.ParameterCount() == 0) {
    s.Run = TRunKind::Help;
    return s;
  }
  // Options take effect in table order, not in the order given. An option that repeats applies
  // each of its values, and one without a value gets an empty view.
  for (const TOptionSpec& o : kOptions) {
    if (!params.OptionGiven(o.Short, o.Long)) continue;
    if (o.Repeats) {
      for (std::string_view v : params.OptionValues(o.Short, o.Long)) o.Apply(s, v);
      continue;
    }
    o.Apply(s, o.Value.empty() ? std::string_view() : params.OptionValue(o.Short, o.Long));
  }
  // Help and version read nothing else.
  if (s.Run != TRunKind::Send) {
    // A fresh TSettings drops everything else, Invalid included, so help or version is shown even
    // beside bad options.
    TSettings only;
    only.Run = s.Run;
    return only;
  }
  // What only a datagram can do.
  if (!s.UseUdp && s.Broadcast) SetInvalid(s, "broadcast needs udp (-u)!");
  if (!s.UseUdp && !s.Groups.empty()) SetInvalid(s, "joining a group needs udp (-u)!");
  // Listening returns before the port default and the data warning, since nothing is sent.
  if (s.Listen) {
    if (s.TargetGiven) SetInvalid(s, "-l sends nothing: no -a, -p, -d or -f!");
    return s;  // nothing sent: no warnings about what would be
  }
  if (s.Port.empty()) {
    // No -p means port 0, with a warning.
    s.Port.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
    s.PortWarning = true;
  }
  // Warns only when neither -d nor -f was given.
  s.DataWarning = s.Data.empty() && !s.FileGiven;
  return s;
}

TRunPlan PlanRun(const TSettings& s) {
  TRunPlan plan;
  plan.Run = s.Run;
  if (s.Run != TRunKind::Send) return plan;
  // Rounds take their time: their answers are shown throughout.
  plan.Waiting = s.WaitMs > 0 || s.Rounds > 0;
  plan.WaitMs = s.WaitMs;
  plan.Json = s.Json;
  plan.Replies = s.Reply && plan.Waiting;
  // --match without -e asks for one answer that holds it.
  const int32_t expect = s.Expect >= 0 ? s.Expect : s.MatchGiven && !s.ExpectGiven ? 1 : -1;
  // Answers end the wait only while waiting. With -m and no -e, expect is 1; with neither, it is
  // -1, Answers is 0 and EndsOnAnswers is false.
  plan.EndsOnAnswers = expect >= 0 && plan.Waiting;
  plan.Answers = expect >= 0 ? static_cast<size_t>(expect) : 0;
  // Judged is set by -e or -m even when the count came out negative.
  plan.Judged = s.ExpectGiven || s.MatchGiven;
  plan.Matching = s.MatchGiven;
  plan.Rounds = static_cast<uint32_t>(s.Rounds);
  plan.IntervalMs = s.IntervalMs;
  if (s.Listen) {
    plan.Listening = true;
    // Listening waits without a wait time. It may end on answers whether or not -w was given, and
    // sends no rounds.
    plan.Waiting = true;  // -w 0: until an interrupt or the answers
    plan.EndsOnAnswers = expect >= 0;
    plan.Rounds = 0;  // nothing is sent, in rounds or once
  }
  // Every IPv6 literal holds a ':', and no IPv4 one or host name does. (A
  // plain loop: a run need not bind memchr for a few bytes.)
  const auto v6 = [](std::string_view a) {
    // True for any text holding a colon, "::1" or "fe80::1%eth0" for example.
    return std::any_of(a.begin(), a.end(), [](char c) { return c == ':'; });
  };
  // The bind port takes IPv6 when listening, or when the destination or any joined group is an
  // IPv6 literal.
  plan.Ipv6AtBindPort =
      s.Listen || v6(s.Address) || std::any_of(s.Groups.begin(), s.Groups.end(), v6);
  return plan;
}
