// The application: entry, options, help and version, the sender, hex
// payloads and the printing of received responses.
#include "ambrel.h"

#include <algorithm>
#include <cstdint>
#include <memory>

const char* const kTitle = "Ambrel - TCP/UDP Network test console utility";
const char* const kDefaultBindPort = "55012";

// ---- payload encoding ------------------------------------------------------------

namespace {

// The two hex digits of every byte value.
struct HexPairs {
  char Pair[256][2];
  constexpr HexPairs() : Pair() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      Pair[b][0] = kDigits[b >> 4];
      Pair[b][1] = kDigits[b & 0x0F];
    }
  }
};
constexpr HexPairs kHex;

}  // namespace

void AppendHexText(std::string& out, std::string_view bytes) {
  // Rendered a piece at a time on the stack and appended: growing out with
  // resize() would first clear every byte that is then overwritten.
  constexpr size_t kPieceBytes = 256;
  char piece[3 * kPieceBytes];
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const size_t n = std::min(bytes.size() - at, kPieceBytes);
    char* p = piece;
    for (size_t k = 0; k < n; ++k, p += 3) {
      const auto& pair = kHex.Pair[static_cast<unsigned char>(bytes[at + k])];
      p[0] = pair[0];
      p[1] = pair[1];
      p[2] = ' ';
    }
    out.append(piece, 3 * n);
  }
}

std::string BytesToHexText(const std::string& bytes) {
  std::string out;
  AppendHexText(out, bytes);
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> ParseHexText(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    digits += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = HexDigit(digits[i]);
    int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;  // an odd last character is ignored unseen
}

std::string HexTextToBytes(std::string_view text) {
  std::optional<std::string> bytes = ParseHexText(text);
  if (bytes) return *bytes;
  platform::WriteLine("Error: hex value not valid!");
  return "0";
}

// ---- numbers -------------------------------------------------------------------

std::optional<int32_t> TextToInt32(std::string_view text) {
  if (text.size() > 255) return std::nullopt;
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

// ---- help and version ------------------------------------------------------------

std::string ProgramFileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::vector<std::string> HelpLines(const std::string& programPath) {
  return {
      "Usage: " + ProgramFileName(programPath) + " [options]",
      "",
      "Options:",
      " -h, --help                    Display this help.",
      " -v, --version                 Display version information",
      " -q, --quiet                   Quiet mode. Show only received data.",
      " -A, --ASCII                   Send data as pure ASCII (Default).",
      " -x, --hex                     Send data as hex.",
      " -t, --tcp                     Use tcp procotol (Default).",
      " -u, --udp                     Use udp procotol.",
      " -b, --bind <port>             Bind port (For received packets).",
      " -w, --wait <milliseconds>     Wait up to <millisecs> for a response.",
      " -a, --address <address>       Destination address.",
      " -p, --port <port>             Destination port.",
      " -d, --data <data>             Data to send.",
      "",
      "Written by the Ambrel developers.",
      "Copyright (c) the Ambrel developers. Free to use, change and share.",
  };
}

std::vector<std::string> VersionLines() {
  return {"Build date: 2014/09/17",
          std::string("Target OS: ") + platform::TargetOSName()};
}

namespace {

void WriteLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += platform::kLineEnd;
  }
  platform::WriteOut(out);
}

}  // namespace

void WriteErrorLine(int32_t code) {
  platform::WriteLine("Error: " + platform::SocketErrorText(code));
}

// ---- application -------------------------------------------------------------------

TAmbrel::TAmbrel(std::vector<std::string> args)
    : TCustomApplication(std::move(args)) {
  Init();
}

TAmbrel::TAmbrel(int argc, const char* const* argv)
    : TCustomApplication(argc, argv) {
  Init();
}

void TAmbrel::Init() {
  HaltOnRunError = true;
  handler_ = ReceiveHandler::Bind(this, &TAmbrel::ReportReceived);
  TcpService = std::make_unique<TTCPService>(handler_);
  UdpService = std::make_unique<TUDPService>(handler_);
}

TAmbrel::~TAmbrel() {
  if (TcpService && TcpService->Running) TcpService->StopService();
  if (UdpService && UdpService->Running) UdpService->StopService();
  TcpService.reset();
  UdpService.reset();
  // Workers are not waited for: cut them off from this object instead.
  handler_.Detach();
  // Every answer handed over is written before the process ends, however
  // long a stalled stdout takes.
  platform::FinishOutput();
}

void TAmbrel::PrintHelp() { WriteLines(HelpLines(ProgramPath())); }

void TAmbrel::RunStep() {
  platform::WriteLine(kTitle);
  if (OptionGiven('h', "help") || ParameterCount() == 0) {
    PrintHelp();
    RequestStop();
    return;
  }
  if (OptionGiven('v', "version")) {
    WriteLines(VersionLines());
    RequestStop();
    return;
  }
  if (OptionGiven('q', "quiet")) Quiet = true;
  if (OptionGiven('A', "ASCII")) HexMode = 0;
  if (OptionGiven('x', "hex")) HexMode = 1;
  if (OptionGiven('t', "tcp")) UseUdp = 0;
  if (OptionGiven('u', "udp")) UseUdp = 1;
  if (OptionGiven('b', "bind")) BindPort = OptionValue('b', "bind");

  if (OptionGiven('w', "wait"))
    WaitMs = TextToInt32(OptionValue('w', "wait")).value_or(0);
  // Answers are printed only during a wait; the writer thread keeps
  // receiving from ever waiting on stdout.
  if (WaitMs.load() > 0) (void)platform::StartOutputWriter();

  if (UseUdp) {
    UdpService->ListenPort = BindPort;
    UdpService->StartService();
  } else {
    TcpService->ListenPort = BindPort;
    TcpService->StartService();
  }

  if (OptionGiven('a', "address")) Address = OptionValue('a', "address");
  if (OptionGiven('p', "port")) Port = OptionValue('p', "port");
  if (OptionGiven('d', "data")) Data = OptionValue('d', "data");
  if (Port.empty()) {
    Port.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
    platform::WriteLine("Warning: you are sending on port zero!");
  }
  if (Data.empty()) platform::WriteLine("Warning: no data to send!");

  if (UseUdp)
    SendUdp();
  else
    SendTcp();
  RequestStop();
}

std::string_view TAmbrel::Payload(std::string& hexBytes) const {
  if (!HexMode) return Data;
  hexBytes = HexTextToBytes(Data);
  return hexBytes;
}

std::string TAmbrel::SendLineHead(const char* proto, int localPort) const {
  std::string head = proto;
  head += " (";
  head += std::to_string(localPort);
  head += ")://";
  head += Address;
  head += ':';
  head += Port;
  head += ' ';
  return head;
}

void TAmbrel::WriteSendLine(const char* proto, int localPort,
                            const std::string& hexBytes) const {
  // The payload goes out from where it is, in one write with the head.
  const std::string head = SendLineHead(proto, localPort);
  if (HexMode)
    platform::WriteLineParts({head, BytesToHexText(hexBytes)});
  else
    platform::WriteLineParts({head, Data});
}

void TAmbrel::ResponseWindow(bool running) const {
  int32_t ms = WaitMs.load();
  if (running && ms > 0) platform::SleepMs(ms);
}

void TAmbrel::SendTcp() {
  TcpClient = std::make_unique<platform::TTCPBlockSocket>();
  platform::TTCPBlockSocket& sock = *TcpClient;
  sock.Connect(Address, Port);
  if (sock.LastError != 0) {
    WriteErrorLine(sock.LastError);
    TcpClient.reset();
    return;
  }
  std::string hexBytes;
  const std::string_view payload = Payload(hexBytes);
  {
    // An answer to this payload is printed after the send line, as long as
    // the send goes through at once. A send that has to wait lets go, so
    // that answers meanwhile are printed (and our own workers, which may be
    // what it waits on, can go on).
    std::optional<platform::TOutputHold> hold(std::in_place);
    sock.SendAll(payload, [&hold] { hold.reset(); });
    if (sock.LastError != 0)
      WriteErrorLine(sock.LastError);
    else if (!Quiet)
      WriteSendLine("TCP", sock.LocalPort(), hexBytes);
  }
  ResponseWindow(TcpService && TcpService->Running);
  TcpClient.reset();  // shutdown, drain, close
}

void TAmbrel::SendUdp() {
  UdpClient = std::make_unique<platform::TUDPBlockSocket>();
  platform::TUDPBlockSocket& sock = *UdpClient;
  sock.Connect(Address, Port);
  if (sock.LastError != 0) {
    WriteErrorLine(sock.LastError);
    UdpClient.reset();
    return;
  }
  std::string hexBytes;
  const std::string_view payload = Payload(hexBytes);
  {
    platform::TOutputHold hold;  // an answer is printed after the send line
    sock.SendDatagram(payload);
    if (sock.LastError != 0) {
      WriteErrorLine(sock.LastError);
    } else if (!Quiet) {
      sock.RefreshLocal();  // the first sendto() chose the local port
      WriteSendLine("UDP", sock.LocalPort(), hexBytes);
    }
  }
  ResponseWindow(UdpService && UdpService->Running);
  UdpClient.reset();
}

void TAmbrel::ReportReceived(const ReceiveReport& report) {
  if (WaitMs.load() <= 0) return;
  // Each service thread keeps its own room: no allocation per answer.
  thread_local std::string out;
  out.clear();
  const std::string& data = report[kSlotData];
  out.reserve(64 + report[kSlotRemoteIp].size() + data.size() * 4);
  out += "Receive ";
  out += report[kSlotProtocol];
  out += " response";
  out += platform::kLineEnd;
  out += "From IP:";
  out += report[kSlotRemoteIp];
  out += " Port:";
  out += report[kSlotRemotePort];
  out += ' ';
  out += data;
  out += ' ';
  AppendHexText(out, data);
  out += platform::kLineEnd;
  platform::WriteAnswer(out);  // both lines in one piece
}

// ---- entry -------------------------------------------------------------------------

TAmbrel* LeftRunning = nullptr;

int AmbrelMain(int argc, char** argv) {
  if (!platform::Startup()) {
    platform::WriteLine("Error loading Socket interface (ws2_32.dll)!");
    return 1;
  }
  try {
    auto app = std::make_unique<TAmbrel>(argc, argv);
    app->Title = kTitle;
    app->RunCycle();
    if (app->WaitMs.load() <= 0) {
      // Without a wait, nothing the receive service could still take would
      // be shown: the system ends its thread with the process, with no
      // wake-up and join first. Kept reachable, so leak checkers see no
      // leak.
      LeftRunning = app.release();
      return 0;
    }
  } catch (...) {
    // The run cycle reports its own errors; nothing else may end the
    // process abnormally.
  }
  return 0;
}
