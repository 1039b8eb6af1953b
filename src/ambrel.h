// The application: entry, the run flow, help and version, and the sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "frame/application.h"
#include "hex.h"
#include "reports.h"
#include "settings.h"
#include "sockets/sockets.h"

using frame::TCustomApplication;

extern const char* const kTitle;

// The program's file name from its path (after the last '/', '\' or ':').
std::string ProgramFileName(const std::string& path);

// The help text lines, usage line first, without line ends.
std::vector<std::string> HelpLines(const std::string& programPath);
// The two version lines.
std::vector<std::string> VersionLines();

// The application object: reads the settings, starts the receive service,
// sends, and hands the service's reports to the text lines while it waits.
class TAmbrel : public TCustomApplication, public TReportSink {
 public:
  explicit TAmbrel(std::vector<std::string> args);
  // Reads the parameters in place: argv must outlive the object.
  TAmbrel(int argc, const char* const* argv);
  ~TAmbrel() override;

  TSettings Settings;
  std::unique_ptr<sockets::TTCPBlockSocket> TcpClient;
  std::unique_ptr<sockets::TUDPBlockSocket> UdpClient;
  TTextReports Reports;
  std::unique_ptr<TTCPService> TcpService;
  std::unique_ptr<TUDPService> UdpService;

  void RunStep() override;
  virtual void PrintHelp();
  void SendTcp();
  void SendUdp();
  // The receive handler: the report is shown while the run waits.
  void ReportReceived(const ReceiveReport& report);

  // The send line up to its payload field:
  // "<proto> (<localPort>)://<Address>:<Port> ".
  std::string SendLineHead(const char* proto, int localPort) const;
  // Writes the send line of the payload just sent: Data, or in hex mode
  // the bytes of hexBytes as hex text.
  void WriteSendLine(const char* proto, int localPort,
                     const std::string& hexBytes) const;

  // The payload to send: Data itself, or in hex mode the converted bytes
  // (with the error line of invalid text), kept in hexBytes.
  std::string_view Payload(std::string& hexBytes) const;

 private:
  void Init();
  // Waits out the response window on the main thread: with Reply, reading
  // the sending socket meanwhile.
  void ResponseWindow(bool running, sockets::TBlockSocket& client);
  // What one readiness of the sending socket brought; false once there is
  // nothing more to read on it.
  bool TakeTcpReply(sockets::TTCPBlockSocket& client);
  bool TakeUdpReplies(sockets::TUDPBlockSocket& client);
  ReceiveReport ReplyReport(const sockets::TBlockSocket& client,
                            const sockaddr_storage& from, const char* proto) const;
  void Received(const ReceiveReport& report) override { ReportReceived(report); }
  void Flush() override { Reports.Flush(); }

  ReceiveHandler handler_;
};

// Writes "Error: " and the text of a socket error code as one line.
void WriteErrorLine(int32_t code);

// The application object of a run without a wait, left with its receive
// service to the end of the process.
extern TAmbrel* LeftRunning;

// Program entry: runs one application object and returns the exit status.
int AmbrelMain(int argc, char** argv);
