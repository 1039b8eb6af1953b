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
#include "payload_file.h"
#include "frame/interrupt.h"
#include "tool_limits.h"

const char* const kTitle = "Ambrel - TCP/UDP Network test console utility";

// ---- help and version ------------------------------------------------------------

std::string ProgramFileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::vector<std::string> HelpLines(const std::string& programPath) {
  std::vector<std::string> lines = {"Usage: " + ProgramFileName(programPath) + " [options]", "",
                                    "Options:"};
  for (const TOptionSpec& o : Options()) lines.push_back(HelpLine(o));
  lines.insert(lines.end(),
               {"", "Written by the Ambrel developers.",
                "Copyright (c) the Ambrel developers. Free to use, change and share."});
  return lines;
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
  Reports = std::make_unique<TTextReports>();
  handler_ = ReceiveHandler::Bind(this);
  TcpService = std::make_unique<TTCPService>(handler_);
  UdpService = std::make_unique<TUDPService>(handler_);
}

TAmbrel::~TAmbrel() { Shutdown(); }

void TAmbrel::Shutdown() {
  if (TcpService && TcpService->Running) TcpService->StopService();
  if (UdpService && UdpService->Running) UdpService->StopService();
  // Datagrams the system had no room for are answers lost: said, not
  // left silent.
  uint32_t lost = 0;
  if (UdpService) {
    UdpService->EndService();
    lost = UdpService->LostAnswers();
  }
  TcpService.reset();
  UdpService.reset();
  handler_.Detach();
  if (lost > 0 && Settings.WaitMs > 0) Reports->Warning(LostText(lost));
  Conclude();
}

void TAmbrel::PrintHelp() { WriteLines(HelpLines(ProgramPath())); }

void TAmbrel::RunStep() {
  started_ = std::chrono::steady_clock::now();
  Settings = ReadSettings(*this);
  // Help and version are for people: text, also with -j.
  if (Settings.Json && Settings.Run == TRunKind::Send) Reports = std::make_unique<TJsonReports>();
  Reports->Title();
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
  sending_ = true;
  RequestStop();
  if (!Settings.Invalid.empty()) {
    Fail(Settings.Invalid);
    return;
  }
  // Answers are printed only during a wait; the writer thread, started
  // with the first of them, keeps receiving from ever waiting on stdout.
  if (Settings.WaitMs > 0) {
    console::StartOutputWriterOnFirstAnswer();
    // An interrupt ends the wait, and what is printed then says what was lost.
    (void)frame::CatchInterrupts();
  }
  // The payload's file is opened before any thread starts: standard input
  // closed at the start is then told apart from the null device held in its
  // place. What failed is said where the send would have been.
  if (Settings.FileGiven) {
    (void)file_.Open(Settings.File, Settings.HexMode != 0);
    file_.SetStop(frame::InterruptHandle());
  }
  TReceiveService* service = Settings.UseUdp ? static_cast<TReceiveService*>(UdpService.get())
                                             : TcpService.get();
  // One wake-up for the run: an interrupt ends the service's wait as the
  // stop does, and the service needs no handle of its own.
  if (TSocket r = kInvalidSocket, w = kInvalidSocket; frame::InterruptWake(r, w))
    service->ShareWake(r, w);
  service->ListenPort = Settings.BindPort;
  if (Settings.UseUdp)
    UdpService->StartService();
  else
    TcpService->StartService();
  // Without this line, a run whose port is taken looks like a run that got
  // no answer.
  if (Settings.WaitMs > 0 && service->ListenError() != 0) {
    Reports->Warning("cannot listen on port " + Settings.BindPort + ": " +
                     sockets::SocketErrorText(service->ListenError()));
    failed_ = true;
  }

  if (Settings.PortWarning) Reports->Warning("you are sending on port zero!");
  if (Settings.DataWarning) Reports->Warning("no data to send!");
  if (Settings.Expect >= 0 && Settings.WaitMs <= 0)
    Reports->Warning("-e waits for nothing without a wait (-w)!");

  if (Settings.UseUdp)
    SendUdp();
  else
    SendTcp();
}

void TAmbrel::Fail(std::string_view message) {
  Reports->Error(message);
  failed_ = true;
}

void TAmbrel::FailCode(int32_t code) { Fail(sockets::SocketErrorText(code)); }

void TAmbrel::ReportRunError(const std::exception* error, const void* address) {
  failed_ = true;
  if (!Settings.Json || Settings.Run != TRunKind::Send) {
    TCustomApplication::ReportRunError(error, address);
    return;
  }
  Reports->Error(RunErrorText(error, address));
}

std::string_view TAmbrel::Payload(std::string& hexBytes) {
  if (!Settings.HexMode) return Settings.Data;
  return HexPayload(Settings.Data, hexBytes);
}

std::string_view TAmbrel::HexPayload(std::string_view text, std::string& bytes) {
  std::optional<std::string> parsed = ParseHexText(text);
  if (!parsed) return InvalidHex(bytes);
  bytes = std::move(*parsed);
  return bytes;
}

std::string_view TAmbrel::InvalidHex(std::string& bytes) {
  Fail("hex value not valid!");
  bytes.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
  return bytes;
}

bool TAmbrel::FileOpened() {
  if (!file_.Failed()) return true;
  Fail("cannot open " + std::string(Settings.File) + ": " + file_.Error());
  return false;
}

bool TAmbrel::ReadAhead(std::string& out, size_t most) {
  while (out.size() < most && !file_.Done()) out.append(file_.Next());
  if (!file_.Failed()) return true;
  Fail("cannot read " + std::string(Settings.File) + ": " + file_.Error());
  return false;
}

TSendInfo TAmbrel::SendInfo(const char* proto, int localPort, int port,
                            std::string_view bytes) const {
  TSendInfo info;
  info.Proto = proto;
  info.LocalPort = localPort;
  info.Address = Settings.Address;
  info.PortText = Settings.Port;
  info.Port = port;
  info.HexMode = Settings.HexMode != 0;
  info.Data = Settings.Data;
  info.Bytes = bytes;
  if (Settings.FileGiven) {
    info.File = Settings.File;
    info.FileBytes = bytes.size();
  }
  return info;
}

void TAmbrel::ResponseWindow(bool running, sockets::TBlockSocket& client) {
  if (!running || Settings.WaitMs <= 0) return;
  const bool expecting = Settings.Expect >= 0;
  if (!Settings.Reply && !expecting) {
    (void)frame::SleepUnlessInterrupted(Settings.WaitMs);
    return;
  }
  if (expecting) {
    (void)expectWake_.Open();  // without one, each slice of the wait checks
    Reports->WakeWhenShown(static_cast<size_t>(Settings.Expect), &expectWake_);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(Settings.WaitMs);
  bool reading = Settings.Reply && client.HasSocket();
  for (;;) {
    if (expecting && Reports->Shown() >= static_cast<size_t>(Settings.Expect)) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || frame::Interrupted()) return;
    if (!reading && !expecting) {
      (void)frame::SleepUnlessInterrupted(left);
      return;
    }
    // The sending socket, enough answers shown, an interrupt: whichever
    // comes first within the slice.
    const int slice = static_cast<int>(
        std::min<int64_t>(frame::SliceShortOfSlack(left), limits::kLongestServiceWaitMs));
    std::array<platform::TWatch, 3> watch;
    size_t count = 0;
    const size_t clientAt = reading ? count++ : watch.size();
    if (reading) watch[clientAt].Handle = client.Handle;
    if (expectWake_.Fd() != kInvalidSocket) watch[count++].Handle = expectWake_.Fd();
    if (frame::InterruptHandle() != kInvalidSocket) watch[count++].Handle = frame::InterruptHandle();
    sockets::WaitAnyReadable(watch.data(), count, slice);
    if (clientAt == watch.size() || !watch[clientAt].Ready) continue;
    reading = Settings.UseUdp ? TakeUdpReplies(static_cast<sockets::TUDPBlockSocket&>(client))
                              : TakeTcpReply(static_cast<sockets::TTCPBlockSocket&>(client));
    Reports->Flush();
  }
}

ReceiveReport TAmbrel::ReplyReport(const sockets::TBlockSocket& client,
                                   const sockaddr_storage& from, const char* proto) const {
  ReceiveReport report;
  if (Reports->NeedsStamp()) report[kSlotStamp] = ArrivalStamp();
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
      Reports->Error(sockets::SocketErrorText(client.LastError));
      return false;
    case TReceived::Data:
      break;
  }
  ReceiveReport report = ReplyReport(client, client.RemoteSin, "TCP");
  report[kSlotData] = std::move(data);
  Reports->ReplyReceived(report);
  return true;
}

bool TAmbrel::TakeUdpReplies(sockets::TUDPBlockSocket& client) {
  (void)TakeUdpBatch(client);
  return true;  // after an error too: later datagrams may still come
}

size_t TAmbrel::TakeUdpBatch(sockets::TUDPBlockSocket& client) {
  std::array<sockets::TUDPBlockSocket::TDatagram, limits::kMaxDatagramsPerTake> taken;
  const size_t n = client.RecvQueued(taken.data(), taken.size());
  if (n == 0) {
    // An ICMP error (port unreachable) comes back as the socket's error.
    if (client.LastError != sockets::TimedOutCode()) ReplyError(client.LastError);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    ReceiveReport report = ReplyReport(client, taken[i].From, "UDP");
    report[kSlotData].assign(taken[i].Data);
    Reports->ReplyReceived(report);
  }
  return n;
}

void TAmbrel::TakeQueuedReplies(sockets::TUDPBlockSocket& client) {
  // As at the bind port: senders shut out first, so that a flood cannot
  // hold up the end; where the system cannot, for a bounded time.
  const bool shut = client.RefuseNewSenders();
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(limits::kTakeRemainingUdpMs);
  for (size_t i = 0; i < limits::kMaxRemainingUdpTakes; ++i) {
    if (!shut && Clock::now() >= until) break;
    // An error (ICMP) may stand before datagrams still queued.
    if (TakeUdpBatch(client) == 0 && client.LastError == sockets::TimedOutCode()) break;
  }
  Reports->Flush();
}

void TAmbrel::ReplyError(int32_t code) {
  // A flood of ICMP errors (a peer refusing a flood of ours, or forged
  // ones) would otherwise be a flood of lines.
  for (TSeenError& seen : replyErrors_) {
    if (seen.Code == code) {
      ++seen.More;
      return;
    }
  }
  replyErrors_.push_back({code, 0});
  Reports->Flush();
  Reports->Error(sockets::SocketErrorText(code));
}

void TAmbrel::SayRepeatedErrors() {
  for (const TSeenError& seen : replyErrors_)
    if (seen.More > 0) Reports->RepeatedError(sockets::SocketErrorText(seen.Code), seen.More);
  replyErrors_.clear();
}

void TAmbrel::SendTcp() {
  if (Settings.FileGiven && !FileOpened()) return;
  // A file is read before the connect, as far as its first piece: one that
  // cannot be read leaves the destination no connection at all.
  std::string first;
  if (Settings.FileGiven && !ReadAhead(first, 1)) return;
  if (file_.Stopped()) return;  // interrupted: nothing sent
  TcpClient = std::make_unique<sockets::TTCPBlockSocket>();
  sockets::TTCPBlockSocket& sock = *TcpClient;
  // An interrupt ends the connect and the send at once.
  sock.Stop = frame::InterruptHandle();
  sock.Connect(Settings.Address, Settings.Port, Settings.ConnectTimeoutMs);
  if (sock.LastError != 0) {
    if (!frame::Interrupted()) FailCode(sock.LastError);
    TcpClient.reset();
    return;
  }
  // The rest of a file is streamed a piece at a time. Hex text found
  // invalid before anything went out is replaced by "0", as with -d.
  std::string bytes;
  std::string_view payload;
  if (!Settings.FileGiven) {
    payload = Payload(bytes);
  } else if (file_.Invalid()) {
    payload = InvalidHex(bytes);
  } else {
    payload = first;
  }
  const bool streaming = Settings.FileGiven && !file_.Done();
  bool cut = false;  // the connection ends with a reset: the payload is not whole
  {
    // An answer to this payload is printed after the send line, as long as
    // the send goes through at once. A send that has to wait lets go, so
    // that answers meanwhile are printed (and our own service, which may be
    // what it waits on, can go on).
    std::optional<console::TOutputHold> hold(std::in_place);
    const auto letGo = [&hold] { hold.reset(); };
    Reports->MarkSend();
    uint64_t sent = 0;
    sock.SendAll(payload, letGo);
    if (sock.LastError == 0) sent = payload.size();
    while (streaming && sock.LastError == 0 && !file_.Done()) {
      if (frame::Interrupted()) break;
      const std::string_view piece = file_.Next();
      sock.SendAll(piece, letGo);
      if (sock.LastError == 0) sent += piece.size();
    }
    if (frame::Interrupted()) {
      cut = true;  // nothing more is said: the run ends by the interrupt
    } else if (sock.LastError != 0) {
      FailCode(sock.LastError);
    } else if (streaming && file_.Failed()) {
      Fail("cannot read " + std::string(Settings.File) + ": " + file_.Error());
      cut = true;
    } else if (streaming && file_.Invalid()) {
      Fail("hex value not valid!");
      cut = true;
    } else if (!Settings.Quiet) {
      TSendInfo info = SendInfo("TCP", sock.LocalPort(), sockets::AddressPort(sock.RemoteSin),
                                payload);
      if (Settings.FileGiven) info.FileBytes = sent;
      Reports->Send(info);
    }
  }
  if (cut) {
    sock.Abort();
    TcpClient.reset();
    return;
  }
  ResponseWindow(TcpService && TcpService->Running, sock);
  TcpClient.reset();  // shutdown, drain, close
}

void TAmbrel::SendUdp() {
  if (Settings.FileGiven && !FileOpened()) return;
  UdpClient = std::make_unique<sockets::TUDPBlockSocket>();
  sockets::TUDPBlockSocket& sock = *UdpClient;
  sock.Connect(Settings.Address, Settings.Port);
  if (sock.LastError != 0) {
    FailCode(sock.LastError);
    UdpClient.reset();
    return;
  }
  if (Settings.Reply) sock.ReportIcmpErrors();
  if (Settings.Reply) sock.SetReceiveBuffer(limits::kUdpReceiveBuffer);  // as the bind port's
  std::string bytes;
  std::string_view payload;
  if (Settings.FileGiven) {
    // One datagram: a file larger than any datagram is read only far
    // enough for the system to refuse it, as it refuses such a -d.
    if (!ReadAhead(bytes, limits::kMaxTransfer + 1) || file_.Stopped()) {
      UdpClient.reset();
      return;
    }
    payload = file_.Invalid() ? InvalidHex(bytes) : std::string_view(bytes);
  } else {
    payload = Payload(bytes);
  }
  {
    console::TOutputHold hold;  // an answer is printed after the send line
    Reports->MarkSend();
    sock.SendDatagram(payload);
    if (sock.LastError != 0) {
      FailCode(sock.LastError);
    } else if (!Settings.Quiet) {
      sock.RefreshLocal();  // the first sendto() chose the local port
      Reports->Send(SendInfo("UDP", sock.LocalPort(),
                             sockets::AddressPort(sock.Destination.Addr), payload));
    }
  }
  ResponseWindow(UdpService && UdpService->Running, sock);
  if (Settings.Reply && Settings.WaitMs > 0) {
    TakeQueuedReplies(sock);
    SayRepeatedErrors();
    // Replies the sending socket had no room for, as for the bind port.
    if (const uint32_t lost = sock.ReceiveDrops(); lost > 0) {
      Reports->Flush();
      Reports->Warning(LostText(lost));
    }
  }
  UdpClient.reset();
}

void TAmbrel::ReportReceived(const ReceiveReport& report) {
  if (Settings.WaitMs > 0) Reports->Received(report);
}

void TAmbrel::Conclude() {
  if (!sending_ || concluded_) return;
  concluded_ = true;
  Reports->Finish();
  TEndInfo end;
  end.WaitMs = Settings.WaitMs;
  end.ElapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           started_)
                      .count();
  // Every answer handed over is written before the process ends, however
  // long a stalled stdout takes, unless an interrupt cuts it short. The
  // end comes after that, so that it counts what was written and stays
  // the last line.
  Reports->EndOutput();
  Reports->End(end);
}

bool TAmbrel::ServiceListening() const {
  const auto listening = [](const TReceiveService* s) {
    return s != nullptr && s->Running && s->ListenError() == 0;
  };
  return listening(TcpService.get()) || listening(UdpService.get());
}

int TAmbrel::ExitStatus() const {
  if (!Settings.ExpectGiven) return 0;
  if (failed_) return 2;
  // An answer counts once stdout has taken it. A reader that closes the
  // pipe after the answers it needed fails only later writes.
  const bool enough = Reports->Written() >= static_cast<size_t>(Settings.Expect);
  if (!enough && Reports->OutputFailed()) return 2;
  if (Settings.WaitMs <= 0) return 1;
  return enough ? 0 : 1;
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
    if (app->Settings.WaitMs <= 0 && app->ServiceListening()) {
      // Without a wait, nothing the receive service could still take would
      // be shown: the system ends its thread with the process, with no
      // wake-up and join first. Kept reachable, so leak checkers see no
      // leak. (A service whose bind failed has ended: it is joined below.)
      app->Conclude();
      const int status = app->ExitStatus();
      LeftRunning = app.release();
      return status;
    }
    // Answers the services still take at the stop count too.
    app->Shutdown();
    frame::EndIfInterrupted();  // as the shell expects of an interrupted program
    return app->ExitStatus();
  } catch (...) {
    // The run cycle reports its own errors; nothing else may end the
    // process abnormally.
  }
  return 0;
}
