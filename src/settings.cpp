// The run's settings, read from the parameters.
#include "settings.h"

#include "tool_limits.h"

const char* const kDefaultBindPort = "55012";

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
  const uint64_t limit =
      base == 10 ? (negative ? 2147483648ULL : 2147483647ULL) : 4294967295ULL;
  uint64_t value = 0;
  for (; i < n; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(value);
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

TSettings ReadSettings(const frame::TCustomApplication& params) {
  TSettings s;
  if (params.OptionGiven('h', "help") || params.ParameterCount() == 0) {
    s.Run = TRunKind::Help;
    return s;
  }
  if (params.OptionGiven('v', "version")) {
    s.Run = TRunKind::Version;
    return s;
  }
  if (params.OptionGiven('q', "quiet")) s.Quiet = true;
  if (params.OptionGiven('r', "reply")) s.Reply = true;
  if (params.OptionGiven('A', "ASCII")) s.HexMode = 0;
  if (params.OptionGiven('x', "hex")) s.HexMode = 1;
  if (params.OptionGiven('t', "tcp")) s.UseUdp = 0;
  if (params.OptionGiven('u', "udp")) s.UseUdp = 1;
  if (params.OptionGiven('b', "bind")) s.BindPort = params.OptionValue('b', "bind");
  if (params.OptionGiven('w', "wait"))
    s.WaitMs = TextToInt32(params.OptionValue('w', "wait")).value_or(0);
  if (params.OptionGiven('j', "json")) s.Json = true;
  if (params.OptionGiven('e', "expect")) {
    s.ExpectGiven = true;
    const std::optional<int32_t> n = TextToInt32(params.OptionValue('e', "expect"));
    if (n && *n >= 0)
      s.Expect = *n;
    else
      s.Invalid = "expected count not valid!";
  }
  if (params.OptionGiven('f', "file")) {
    s.File = params.OptionValue('f', "file");
    s.FileGiven = true;
  }
  if (params.OptionGiven('c', "connect-timeout")) {
    const std::optional<int32_t> ms = TextToInt32(params.OptionValue('c', "connect-timeout"));
    if (ms && *ms >= 0)
      s.ConnectTimeoutMs = *ms;
    else if (s.Invalid.empty())
      s.Invalid = "connect time-out not valid!";
  }
  if (params.OptionGiven('a', "address")) s.Address = params.OptionValue('a', "address");
  if (params.OptionGiven('p', "port")) s.Port = params.OptionValue('p', "port");
  if (params.OptionGiven('d', "data")) s.Data = params.OptionValue('d', "data");
  if (s.Port.empty()) {
    s.Port.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
    s.PortWarning = true;
  }
  s.DataWarning = s.Data.empty() && !s.FileGiven;
  return s;
}
