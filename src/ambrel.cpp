// The application: entry, the run flow, help and version, and the sender.
#include "ambrel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "console/clock.h"
#include "console/output.h"
#include "frame/interrupt.h"
#include "tool_limits.h"

const char* const kTitle = "Ambrel - TCP/UDP Network test console utility";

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
      // Options beyond the lines above, in their format.
      " -r, --reply                   Also show replies on the sending socket.",
  };
}

std::vector<std::string> VersionLines() {
  return {"Build date: 2014/09/17",
          std::string("Target OS: ") + frame::TargetOSName()};
}

namespace {

void WriteLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += console::kLineEnd;
  }
  console::WriteOut(out);
}

}  // namespace

void WriteErrorLine(int32_t code) {
  console::WriteLine("Error: " + sockets::SocketErrorText(code));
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
  handler_ = ReceiveHandler::Bind(this);
  TcpService = std::make_unique<TTCPService>(handler_);
  UdpService = std::make_unique<TUDPService>(handler_);
}

TAmbrel::~TAmbrel() {
  if (TcpService && TcpService->Running) TcpService->StopService();
  if (UdpService && UdpService->Running) UdpService->StopService();
  TcpService.reset();
  UdpService.reset();
  handler_.Detach();
  Reports.Finish();
  // Every answer handed over is written before the process ends, however
  // long a stalled stdout takes, unless an interrupt cuts it short.
  Reports.EndOutput();
}

void TAmbrel::PrintHelp() { WriteLines(HelpLines(ProgramPath())); }

void TAmbrel::RunStep() {
  console::WriteLine(kTitle);
  Settings = ReadSettings(*this);
  if (Settings.Run == TRunKind::Help) {
    PrintHelp();
    RequestStop();
    return;
  }
  if (Settings.Run == TRunKind::Version) {
    WriteLines(VersionLines());
    RequestStop();
    return;
  }
  // Answers are printed only during a wait; the writer thread keeps
  // receiving from ever waiting on stdout.
  if (Settings.WaitMs > 0) {
    (void)console::StartOutputWriter();
    // An interrupt ends the wait, and what is printed then says what was lost.
    (void)frame::CatchInterrupts();
  }

  TReceiveService* service = nullptr;
  if (Settings.UseUdp) {
    UdpService->ListenPort = Settings.BindPort;
    UdpService->StartService();
    service = UdpService.get();
  } else {
    TcpService->ListenPort = Settings.BindPort;
    TcpService->StartService();
    service = TcpService.get();
  }
  // Without this line, a run whose port is taken looks like a run that got
  // no answer.
  if (Settings.WaitMs > 0 && service->ListenError() != 0)
    console::WriteLine("Warning: cannot listen on port " + Settings.BindPort + ": " +
                       sockets::SocketErrorText(service->ListenError()));

  if (Settings.PortWarning) console::WriteLine("Warning: you are sending on port zero!");
  if (Settings.DataWarning) console::WriteLine("Warning: no data to send!");

  if (Settings.UseUdp)
    SendUdp();
  else
    SendTcp();
  RequestStop();
}

std::string_view TAmbrel::Payload(std::string& hexBytes) const {
  if (!Settings.HexMode) return Settings.Data;
  hexBytes = HexTextToBytes(Settings.Data);
  return hexBytes;
}

std::string TAmbrel::SendLineHead(const char* proto, int localPort) const {
  std::string head = proto;
  head += " (";
  head += std::to_string(localPort);
  head += ")://";
  head += Settings.Address;
  head += ':';
  head += Settings.Port;
  head += ' ';
  return head;
}

void TAmbrel::WriteSendLine(const char* proto, int localPort,
                            const std::string& hexBytes) const {
  // The payload goes out from where it is, in one write with the head.
  const std::string head = SendLineHead(proto, localPort);
  if (Settings.HexMode)
    console::WriteLineParts({head, BytesToHexText(hexBytes)});
  else
    console::WriteLineParts({head, Settings.Data});
}

void TAmbrel::ResponseWindow(bool running, sockets::TBlockSocket& client) {
  if (!running || Settings.WaitMs <= 0) return;
  if (!Settings.Reply) {
    (void)frame::SleepUnlessInterrupted(Settings.WaitMs);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(Settings.WaitMs);
  bool reading = client.HasSocket();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || frame::Interrupted()) return;
    if (!reading) {
      (void)frame::SleepUnlessInterrupted(left);
      return;
    }
    const int slice = static_cast<int>(std::min<int64_t>(left, limits::kLongestServiceWaitMs));
    if (sockets::WaitReadable(client.Handle, frame::InterruptHandle(), slice) != 1) continue;
    reading = Settings.UseUdp ? TakeUdpReplies(static_cast<sockets::TUDPBlockSocket&>(client))
                              : TakeTcpReply(static_cast<sockets::TTCPBlockSocket&>(client));
    Reports.Flush();
  }
}

ReceiveReport TAmbrel::ReplyReport(const sockets::TBlockSocket& client,
                                   const sockaddr_storage& from, const char* proto) const {
  ReceiveReport report;
  report[kSlotStamp] = ArrivalStamp();
  report[kSlotRemoteIp] = sockets::AddressText(from);
  report[kSlotRemotePort] = std::to_string(sockets::AddressPort(from));
  report[kSlotLocalIp] = sockets::AddressText(client.LocalSin);
  report[kSlotLocalPort] = std::to_string(client.LocalPort());
  report[kSlotProtocol] = proto;
  return report;
}

bool TAmbrel::TakeTcpReply(sockets::TTCPBlockSocket& client) {
  using TReceived = sockets::TTCPBlockSocket::TReceived;
  std::string data;
  switch (client.Receive(data)) {
    case TReceived::Nothing:
      return true;
    case TReceived::Closed:
      // The destination is done; the close sequence still ends ours.
      client.LastError = 0;
      return false;
    case TReceived::Failed:
      WriteErrorLine(client.LastError);
      return false;
    case TReceived::Data:
      break;
  }
  ReceiveReport report = ReplyReport(client, client.RemoteSin, "TCP");
  report[kSlotData] = std::move(data);
  Reports.ReplyReceived(report);
  return true;
}

bool TAmbrel::TakeUdpReplies(sockets::TUDPBlockSocket& client) {
  std::array<sockets::TUDPBlockSocket::TDatagram, limits::kMaxDatagramsPerTake> taken;
  const size_t n = client.RecvQueued(taken.data(), taken.size());
  if (n == 0) {
    // An ICMP error (port unreachable) comes back as the socket's error;
    // the wait goes on, as later datagrams may still come.
    if (client.LastError != sockets::TimedOutCode()) {
      Reports.Flush();
      WriteErrorLine(client.LastError);
    }
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    ReceiveReport report = ReplyReport(client, taken[i].From, "UDP");
    report[kSlotData].assign(taken[i].Data);
    Reports.ReplyReceived(report);
  }
  return true;
}

void TAmbrel::SendTcp() {
  TcpClient = std::make_unique<sockets::TTCPBlockSocket>();
  sockets::TTCPBlockSocket& sock = *TcpClient;
  sock.Connect(Settings.Address, Settings.Port);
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
    // that answers meanwhile are printed (and our own service, which may be
    // what it waits on, can go on).
    std::optional<console::TOutputHold> hold(std::in_place);
    sock.SendAll(payload, [&hold] { hold.reset(); });
    if (sock.LastError != 0)
      WriteErrorLine(sock.LastError);
    else if (!Settings.Quiet)
      WriteSendLine("TCP", sock.LocalPort(), hexBytes);
  }
  ResponseWindow(TcpService && TcpService->Running, sock);
  TcpClient.reset();  // shutdown, drain, close
}

void TAmbrel::SendUdp() {
  UdpClient = std::make_unique<sockets::TUDPBlockSocket>();
  sockets::TUDPBlockSocket& sock = *UdpClient;
  sock.Connect(Settings.Address, Settings.Port);
  if (sock.LastError != 0) {
    WriteErrorLine(sock.LastError);
    UdpClient.reset();
    return;
  }
  if (Settings.Reply) sock.ReportIcmpErrors();
  std::string hexBytes;
  const std::string_view payload = Payload(hexBytes);
  {
    console::TOutputHold hold;  // an answer is printed after the send line
    sock.SendDatagram(payload);
    if (sock.LastError != 0) {
      WriteErrorLine(sock.LastError);
    } else if (!Settings.Quiet) {
      sock.RefreshLocal();  // the first sendto() chose the local port
      WriteSendLine("UDP", sock.LocalPort(), hexBytes);
    }
  }
  ResponseWindow(UdpService && UdpService->Running, sock);
  UdpClient.reset();
}

void TAmbrel::ReportReceived(const ReceiveReport& report) {
  if (Settings.WaitMs > 0) Reports.Received(report);
}

// ---- entry -------------------------------------------------------------------------

TAmbrel* LeftRunning = nullptr;

int AmbrelMain(int argc, char** argv) {
  if (!frame::Startup()) {
    console::WriteLine("Error loading Socket interface (ws2_32.dll)!");
    return 1;
  }
  try {
    auto app = std::make_unique<TAmbrel>(argc, argv);
    app->Title = kTitle;
    app->RunCycle();
    if (app->Settings.WaitMs <= 0) {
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
  frame::EndIfInterrupted();  // as the shell expects of an interrupted program
  return 0;
}
