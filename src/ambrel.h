// The application: entry, the run flow, help and version, and the sender.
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
#include "hex.h"
#include "payload_file.h"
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
  // How the run is shown: text lines, or JSON Lines with -j.
  std::unique_ptr<TReports> Reports;
  std::unique_ptr<TTCPService> TcpService;
  std::unique_ptr<TUDPService> UdpService;

  void RunStep() override;
  virtual void PrintHelp();
  void SendTcp();
  void SendUdp();
  // The receive handler: the report is shown while the run waits.
  void ReportReceived(const ReceiveReport& report);

  // The payload to send: Data itself, or in hex mode the converted bytes
  // (with the error of invalid text), kept in hexBytes.
  std::string_view Payload(std::string& hexBytes);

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
  void FailCode(int32_t code);
  std::string_view HexPayload(std::string_view text, std::string& bytes);
  // Says that the hex text is not valid; the payload is then "0".
  std::string_view InvalidHex(std::string& bytes);
  // Whether the payload's file was opened; if not, says why.
  bool FileOpened();
  // Reads the file's payload into out until it holds most bytes or the
  // file is done; false, saying why, if it could not be read.
  bool ReadAhead(std::string& out, size_t most);
  TSendInfo SendInfo(const char* proto, int localPort, int port, std::string_view bytes) const;
  // Waits out the response window on the main thread: with Reply, reading
  // the sending socket meanwhile; with Expect, until enough answers came.
  void ResponseWindow(bool running, sockets::TBlockSocket& client);
  // What one readiness of the sending socket brought; false once there is
  // nothing more to read on it.
  bool TakeTcpReply(sockets::TTCPBlockSocket& client);
  bool TakeUdpReplies(sockets::TUDPBlockSocket& client);
  // One take of the datagrams queued at the sending socket; how many.
  size_t TakeUdpBatch(sockets::TUDPBlockSocket& client);
  // At the end of the wait: the replies queued by then, as at the bind port.
  void TakeQueuedReplies(sockets::TUDPBlockSocket& client);
  // An error on the sending socket: shown the first time its code comes,
  // counted after that.
  void ReplyError(int32_t code);
  // The counts of the errors that came again, a line each.
  void SayRepeatedErrors();
  ReceiveReport ReplyReport(const sockets::TBlockSocket& client,
                            const sockaddr_storage& from, const char* proto) const;
  void Received(const ReceiveReport& report) override { ReportReceived(report); }
  void Flush() override { Reports->Flush(); }
  bool NeedsLocalAddress() const override { return Reports->NeedsLocalAddress(); }
  bool NeedsStamp() const override { return Reports->NeedsStamp(); }

  TPayloadFile file_;
  ReceiveHandler handler_;
  // Each error code seen on the sending socket, with how often it came
  // again. Few: the system has a few dozen codes.
  struct TSeenError {
    int32_t Code = 0;
    uint64_t More = 0;
  };
  std::vector<TSeenError> replyErrors_;
  sockets::TWakeEvent expectWake_;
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
