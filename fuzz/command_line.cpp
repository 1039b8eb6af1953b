// Any argument vector: the option lookup gives the settings that an
// independent model of the option syntax predicts, nothing crashes, and the
// run cycle ends after one step, also when the step throws. No sockets, no
// services, no output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel.h"
#include "check.h"
#include "frame/application.h"

namespace {

constexpr size_t kMaxParams = 64;

// Parameters are the input's NUL-separated pieces; empty input gives none.
std::vector<std::string> SplitArgs(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"ambrel"};
  if (size == 0) return args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      cur += static_cast<char>(data[i]);
      continue;
    }
    args.push_back(cur);
    cur.clear();
    if (args.size() > kMaxParams) return args;
  }
  args.push_back(cur);
  return args;
}

// ---- model of the option syntax, written from the rules, not the code ----

struct ModelOption {
  bool Named = false;
  bool Long = false;
  std::string Key;
};

ModelOption ModelKey(const std::string& p) {
  ModelOption o;
  if (p.size() < 2 || p[0] != '-') return o;  // "" and "-" name nothing
  if (p[1] == '-') {
    o.Long = true;
    std::string rest = p.substr(2);
    o.Key = rest.substr(0, rest.find('='));
  } else {
    o.Key = p.substr(1);
  }
  o.Named = !o.Key.empty();
  return o;
}

class Model {
 public:
  explicit Model(const std::vector<std::string>& args) : args_(args) {}

  int Count() const { return static_cast<int>(args_.size()) - 1; }

  // Last parameter naming key: index, long form.
  std::optional<std::pair<int, bool>> Find(const std::string& key) const {
    std::optional<std::pair<int, bool>> hit;
    for (int i = 1; i <= Count(); ++i) {
      ModelOption o = ModelKey(args_[static_cast<size_t>(i)]);
      if (o.Named && o.Key == key) hit = std::make_pair(i, o.Long);
    }
    return hit;
  }

  // A letter of '\0': the option has its long key only.
  bool Given(char letter, const std::string& name) const {
    return (letter != '\0' && Find(std::string(1, letter))) || Find(name);
  }

  std::string Value(char letter, const std::string& name) const {
    auto hit = letter != '\0' ? Find(std::string(1, letter)) : std::nullopt;
    if (!hit) hit = Find(name);
    if (!hit) return "";
    const std::string& p = args_[static_cast<size_t>(hit->first)];
    if (hit->second) {
      size_t eq = p.find('=');
      return eq == std::string::npos ? "" : p.substr(eq + 1);
    }
    return hit->first < Count() ? args_[static_cast<size_t>(hit->first) + 1] : "";
  }

 private:
  const std::vector<std::string>& args_;
};

// ---- the application under test -----------------------------------------------

// Reads the settings as the tool does (ReadSettings); sends nothing.
// "--fuzz-raise=<how>" makes the step throw after reading.
class TFuzzApp : public TCustomApplication {
 public:
  using TCustomApplication::TCustomApplication;

  TSettings S;
  std::string Payload;
  int Steps = 0;
  int Reports = 0;
  std::string LastReport;

 protected:
  void RunStep() override {
    ++Steps;
    S = ReadSettings(*this);
    if (S.Run != TRunKind::Send) {
      RequestStop();
      return;
    }
    Payload = S.HexMode ? ParseHexText(S.Data).value_or("0") : std::string(S.Data);

    if (OptionGiven('!', "fuzz-raise")) {
      const std::string_view how = OptionValue('!', "fuzz-raise");
      if (how == "std") throw std::runtime_error(std::string(S.Data));
      if (how == "int") throw 42;
      throw frame::Exception(std::string(S.Data));
    }
    RequestStop();
  }

  void ReportRunError(const std::exception* error, const void* address) override {
    ++Reports;
    LastReport = RunErrorText(error, address);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = SplitArgs(data, size);
  const Model m(args);

  // As the tool reads them: in place, from an argv.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  TFuzzApp app(static_cast<int>(args.size()), argv.data());
  app.HaltOnRunError = true;  // as the tool sets it
  FUZZ_CHECK(app.ParameterCount() == m.Count());
  for (int i = 0; i <= m.Count() + 1; ++i)
    FUZZ_CHECK(app.Parameter(i) == (i >= 1 && i <= m.Count() ? args[static_cast<size_t>(i)] : ""));

  app.RunCycle();

  // Exit path: one step, stop requested, an escaping error reported once.
  FUZZ_CHECK(app.StopRequested());
  FUZZ_CHECK(app.Steps == 1);

  const bool help = m.Count() == 0 || m.Given('h', "help");
  const bool version = !help && m.Given('v', "version");
  FUZZ_CHECK((app.S.Run == TRunKind::Help) == help);
  FUZZ_CHECK((app.S.Run == TRunKind::Version) == version);
  if (help || version) {
    FUZZ_CHECK(app.Reports == 0);
    FUZZ_CHECK(!app.S.Quiet && app.S.HexMode == 0 && app.S.UseUdp == 0);
    FUZZ_CHECK(app.S.BindPort == "55012" && app.S.WaitMs == 0);
    FUZZ_CHECK(app.S.Address == "0.0.0.0" && app.S.Port.empty() && app.S.Data.empty());
    return 0;
  }

  FUZZ_CHECK(app.S.Quiet == m.Given('q', "quiet"));
  FUZZ_CHECK(app.S.HexMode == (m.Given('x', "hex") ? 1 : 0));
  FUZZ_CHECK(app.S.UseUdp == (m.Given('u', "udp") ? 1 : 0));
  FUZZ_CHECK(app.S.BindPort == (m.Given('b', "bind") ? m.Value('b', "bind") : "55012"));
  FUZZ_CHECK(app.S.WaitMs ==
             (m.Given('w', "wait") ? TextToInt32(m.Value('w', "wait")).value_or(0) : 0));
  FUZZ_CHECK(app.S.Address == (m.Given('a', "address") ? m.Value('a', "address") : "0.0.0.0"));
  // Listening sends nothing: no port or data warnings.
  const bool listen = m.Given('l', "listen");
  FUZZ_CHECK(app.S.Listen == listen);
  const std::string port = m.Given('p', "port") ? m.Value('p', "port") : "";
  FUZZ_CHECK(app.S.PortWarning == (!listen && port.empty()));
  FUZZ_CHECK(app.S.Port == (port.empty() && !listen ? "0" : port));
  const std::string payload = m.Given('d', "data") ? m.Value('d', "data") : "";
  FUZZ_CHECK(app.S.Data == payload);
  const bool file = m.Given('f', "file");
  FUZZ_CHECK(app.S.FileGiven == file);
  if (file) FUZZ_CHECK(app.S.File == m.Value('f', "file"));
  FUZZ_CHECK(app.S.DataWarning == (!listen && payload.empty() && !file));
  const bool target =
      m.Given('a', "address") || m.Given('p', "port") || m.Given('d', "data") || file;
  // What only a datagram can do; the source address; the TTL, 1 to 255.
  const bool broadcast = m.Given('B', "broadcast");
  FUZZ_CHECK(app.S.Broadcast == broadcast);
  FUZZ_CHECK(app.S.Source == (m.Given('s', "source") ? m.Value('s', "source") : ""));
  const bool ttl = m.Given('\0', "ttl");
  const std::optional<int32_t> hops =
      ttl ? TextToInt32(m.Value('\0', "ttl")) : std::optional<int32_t>();
  const bool ttlOk = !ttl || (hops && *hops >= 1 && *hops <= 255);
  FUZZ_CHECK(app.S.Ttl == (ttl && ttlOk ? *hops : 0));
  const bool joins = m.Given('\0', "join");
  FUZZ_CHECK(app.S.Groups.empty() == !joins);
  const bool udpOnlyOk = app.S.UseUdp != 0 || (!broadcast && !joins);
  FUZZ_CHECK(app.S.Reply == m.Given('r', "reply"));
  FUZZ_CHECK(app.S.Json == m.Given('j', "json"));
  // Counts and times: a number of 0 or more, or the run stops with an error.
  const bool expect = m.Given('e', "expect");
  const std::optional<int32_t> count =
      expect ? TextToInt32(m.Value('e', "expect")) : std::optional<int32_t>();
  const bool countOk = !expect || (count && *count >= 0);
  FUZZ_CHECK(app.S.ExpectGiven == expect);
  FUZZ_CHECK(app.S.Expect == (expect && countOk ? *count : -1));
  const bool timeout = m.Given('c', "connect-timeout");
  const std::optional<int32_t> ms =
      timeout ? TextToInt32(m.Value('c', "connect-timeout")) : std::optional<int32_t>();
  const bool msOk = !timeout || (ms && *ms >= 0);
  FUZZ_CHECK(app.S.ConnectTimeoutMs == (timeout && msOk ? *ms : -1));
  // A match as text, or as hex (read after it, so it wins when valid).
  const bool matchText = m.Given('m', "match");
  const bool matchHex = m.Given('M', "match-hex");
  const std::optional<std::string> hexBytes =
      matchHex ? ParseHexText(m.Value('M', "match-hex")) : std::optional<std::string>();
  const bool hexOk = !matchHex || hexBytes.has_value();
  FUZZ_CHECK(app.S.MatchGiven == (matchText || (matchHex && hexOk)));
  FUZZ_CHECK(app.S.Match == (matchHex && hexOk ? *hexBytes
                             : matchText       ? m.Value('m', "match")
                                               : ""));
  // Rounds: 1 to 10000000; an interval of 0 or more (default 1000).
  const bool rounds = m.Given('n', "count");
  const std::optional<int32_t> n =
      rounds ? TextToInt32(m.Value('n', "count")) : std::optional<int32_t>();
  const bool roundsOk = !rounds || (n && *n >= 1 && *n <= 10000000);
  FUZZ_CHECK(app.S.Rounds == (rounds && roundsOk ? *n : 0));
  const bool interval = m.Given('i', "interval");
  const std::optional<int32_t> every =
      interval ? TextToInt32(m.Value('i', "interval")) : std::optional<int32_t>();
  const bool intervalOk = !interval || (every && *every >= 0);
  FUZZ_CHECK(app.S.IntervalMs == (interval && intervalOk ? *every : 1000));
  FUZZ_CHECK(app.S.Invalid.empty() == (countOk && msOk && hexOk && roundsOk && intervalOk &&
                                       ttlOk && udpOnlyOk && !(listen && target)));
  if (app.S.HexMode == 0)
    FUZZ_CHECK(app.Payload == payload);
  else
    FUZZ_CHECK(app.Payload.size() <= payload.size() / 2 || app.Payload == "0");

  const bool raised = m.Given('!', "fuzz-raise");
  FUZZ_CHECK(app.Reports == (raised ? 1 : 0));
  if (raised) {
    const std::string& r = app.LastReport;
    FUZZ_CHECK(r.rfind("exception at ", 0) == 0);
    FUZZ_CHECK(r.size() <= 255);
    FUZZ_CHECK(r.size() == 255 || r.back() == '.');
  }
  return 0;
}
