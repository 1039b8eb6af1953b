// The application: entry, the run flow, help and version.
#include "ambrel.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "console/output.h"
#include "frame/interrupt.h"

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
  return {"Build date: 2014/09/17", std::string("Target OS: ") + frame::TargetOSName()};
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

TAmbrel::TAmbrel(std::vector<std::string> args) : TCustomApplication(std::move(args)) { Init(); }

TAmbrel::TAmbrel(int argc, const char* const* argv) : TCustomApplication(argc, argv) { Init(); }

void TAmbrel::Init() {
  HaltOnRunError = true;
  handler_ = ReceiveHandler::Bind(this);
  TcpService = std::make_unique<TTCPService>(handler_);
  UdpService = std::make_unique<TUDPService>(handler_);
}

TAmbrel::~TAmbrel() { Shutdown(); }

void TAmbrel::Shutdown() {
  console::ReleaseHeldLine();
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
  if (lost > 0 && Plan.Waiting) Reports->Warning(LostText(lost));
  Conclude();
}

void TAmbrel::PrintHelp() { WriteLines(HelpLines(ProgramPath())); }

void TAmbrel::RunStep() {
  started_ = std::chrono::steady_clock::now();
  RequestStop();
  Settings = ReadSettings(*this);
  Plan = PlanRun(Settings);
  // Help and version are for people: text, also with -j.
  if (Plan.Json)
    Reports = std::make_unique<TJsonReports>();
  else
    Reports = std::make_unique<TTextReports>();
  // A send run's title goes out with its next line, in one write, unless a
  // file may be read or rounds may pause first: whatever else may wait
  // before that line (a name lookup, a slow connect or send, the wait)
  // lets it go first.
  Reports->Title(Plan.Run == TRunKind::Send && !Settings.FileGiven && Plan.Rounds == 0);
  if (Plan.Run == TRunKind::Help) {
    PrintHelp();
    return;
  }
  if (Plan.Run == TRunKind::Version) {
    WriteLines(VersionLines());
    return;
  }
  sending_ = true;
  if (Plan.Matching) Reports->SetMatch(Settings.Match);
  // Without -e, one answer makes a round answered.
  if (Plan.Rounds > 0) Reports->StartRounds(Plan.Rounds, Plan.Judged ? Plan.Answers : 1);
  if (!Settings.Invalid.empty()) {
    Fail(Settings.Invalid);
    return;
  }
  if (Plan.Waiting) {
    // Answers are printed only during a wait; the writer thread, started
    // with the first of them, keeps receiving from ever waiting on stdout.
    console::StartOutputWriterOnFirstAnswer();
    // The first interrupt ends the run wherever it is, in order.
    (void)frame::CatchInterrupts();
  }
  // The payload's file is opened before any thread starts: standard input
  // closed at the start is then told apart from the null device held in its
  // place. What failed is said where the send would have been.
  if (Settings.FileGiven) {
    (void)file_.Open(Settings.File, Settings.HexMode != 0);
    file_.SetStop(frame::InterruptHandle());
  }
  TReceiveService* service =
      Settings.UseUdp ? static_cast<TReceiveService*>(UdpService.get()) : TcpService.get();
  // One wake-up for the run: an interrupt ends the service's wait as the
  // stop does, and the service needs no handle of its own.
  if (TSocket r = kInvalidSocket, w = kInvalidSocket; frame::InterruptWake(r, w))
    service->ShareWake(r, w);
  service->ListenPort = Settings.BindPort;
  service->ListenIpv6 = Plan.Ipv6AtBindPort;
  if (Settings.UseUdp)
    UdpService->StartService();
  else
    TcpService->StartService();
  // Without this line, a run whose port is taken looks like a run that got
  // no answer.
  if (Plan.Waiting && service->ListenError() != 0) {
    Reports->Warning("cannot listen on port " + Settings.BindPort + ": " +
                     sockets::SocketErrorText(service->ListenError()));
    failed_ = true;
  } else if (Plan.Waiting && service->ListenError6() != 0) {
    Reports->Warning("cannot listen on port " + Settings.BindPort +
                     " over IPv6: " + sockets::SocketErrorText(service->ListenError6()));
  }
  for (std::string_view group : Settings.Groups) {
    if (const int32_t code = UdpService->Join(std::string(group), std::string(Settings.Source)))
      Reports->Warning("cannot join " + std::string(group) + ": " + sockets::SocketErrorText(code));
  }
  if (Plan.Listening) {
    // Nothing is sent: the wait is the run, and without a port it has
    // nothing to wait for.
    client_ = std::make_unique<TClient>(Settings, Plan, *Reports, file_);
    if (!failed_) client_->Listen();
    return;
  }

  if (Settings.PortWarning) Reports->Warning("you are sending on port zero!");
  if (Settings.DataWarning) Reports->Warning("no data to send!");
  if (Plan.Judged && !Plan.Waiting) Reports->Warning("-e waits for nothing without a wait (-w)!");

  // Kept to the end of the run: the services may still wake its wait.
  client_ = std::make_unique<TClient>(Settings, Plan, *Reports, file_);
  if (!client_->Run(service->Running)) failed_ = true;
}

void TAmbrel::Fail(std::string_view message) {
  Reports->Error(message);
  failed_ = true;
}

void TAmbrel::ReportRunError(const std::exception* error, const void* address) {
  failed_ = true;
  if (!Plan.Json) {
    TCustomApplication::ReportRunError(error, address);
    return;
  }
  Reports->Error(RunErrorText(error, address));
}

void TAmbrel::ReportReceived(const ReceiveReport& report) {
  if (Plan.Waiting) Reports->Received(report);
}

void TAmbrel::Conclude() {
  console::ReleaseHeldLine();  // a run that said nothing more still has its title
  if (!sending_ || concluded_) return;
  concluded_ = true;
  Reports->Finish();
  TEndInfo end;
  end.WaitMs = Plan.WaitMs;
  end.Rounds = Reports->Rounds();
  end.ElapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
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
  if (!Plan.Judged) return 0;
  if (failed_) return 2;
  if (const TRoundLog* rounds = Reports->Rounds(); rounds != nullptr) {
    // Every round got its answers, and stdout took every one that counts.
    if (Reports->OutputFailed() && Reports->CountedWritten() < Reports->Shown()) return 2;
    return rounds->Complete() ? 0 : 1;
  }
  // An answer counts once stdout has taken it. A reader that closes the
  // pipe after the answers it needed fails only later writes.
  const bool enough = Reports->CountedWritten() >= Plan.Answers;
  if (!enough && Reports->OutputFailed()) return 2;
  if (!Plan.Waiting) return 1;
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
    if (!app->Plan.Waiting && app->ServiceListening()) {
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
