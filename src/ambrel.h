// The application: entry, the run flow, help and version.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "frame/application.h"
#include "client/client.h"
#include "client/payload_file.h"
#include "reports.h"
#include "settings.h"

using frame::TCustomApplication;

extern const char* const kTitle;

// The program's file name from its path (after the last '/', '\' or ':').
std::string ProgramFileName(const std::string& path);

// The help text lines, usage line first, without line ends.
std::vector<std::string> HelpLines(const std::string& programPath);
// The two version lines.
std::vector<std::string> VersionLines();

// The application object: reads the settings and plans the run once,
// starts the receive service, runs the client, and hands the service's
// reports to the output while the run waits.
class TAmbrel : public TCustomApplication, public TReportSink {
 public:
  explicit TAmbrel(std::vector<std::string> args);
  // Reads the parameters in place: argv must outlive the object.
  TAmbrel(int argc, const char* const* argv);
  ~TAmbrel() override;

  TSettings Settings;
  TRunPlan Plan;
  // How the run is shown: text lines, or JSON Lines with -j.
  std::unique_ptr<TReports> Reports;
  std::unique_ptr<TTCPService> TcpService;
  std::unique_ptr<TUDPService> UdpService;

  void RunStep() override;
  virtual void PrintHelp();
  // The receive handler: the report is shown while the run waits.
  void ReportReceived(const ReceiveReport& report);

  // Stops the services, writes what they handed over, and the run's last
  // line; once, also from the destructor.
  void Shutdown();
  // What a sending run still has for stdout, then its last line (JSON's
  // end), once.
  void Conclude();
  // 0, or with -e: 0 when the answers asked for came and were written, 1
  // when fewer came, 2 when the run could not do what was asked (a write
  // to stdout that failed short of them among it).
  int ExitStatus() const;
  // Whether a receive service was started and still has its thread.
  bool ServiceListening() const;

 protected:
  void ReportRunError(const std::exception* error, const void* address) override;

 private:
  void Init();
  void Fail(std::string_view message);
  void Received(const ReceiveReport& report) override { ReportReceived(report); }
  void Flush() override { Reports->Flush(); }
  bool NeedsLocalAddress() const override { return Reports->NeedsLocalAddress(); }
  bool NeedsStamp() const override { return Reports->NeedsStamp(); }

  TPayloadFile file_;
  // Outlives the services (members go after Shutdown()): their threads may
  // signal the wake-up of its wait until they have ended.
  std::unique_ptr<TClient> client_;
  ReceiveHandler handler_;
  std::chrono::steady_clock::time_point started_{};
  bool sending_ = false;  // a send run, which ends with Conclude()
  bool concluded_ = false;
  bool failed_ = false;
};

// The application object of a run without a wait, left with its receive
// service to the end of the process.
extern TAmbrel* LeftRunning;

// Program entry: runs one application object and returns the exit status.
int AmbrelMain(int argc, char** argv);
