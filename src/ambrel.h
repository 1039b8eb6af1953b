// The application: options, help and version, the sender, hex encoding and
// the printing of received responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "platform/application.h"
#include "platform/platform.h"

using platform::TCustomApplication;

extern const char* const kTitle;
// The bind port of a run that names none.
extern const char* const kDefaultBindPort;

// Renders bytes as two lower-case hex digits and a space each.
std::string BytesToHexText(const std::string& bytes);
// The same, appended to out.
void AppendHexText(std::string& out, std::string_view bytes);
// Parses hex text (spaces and tabs ignored anywhere, an odd last character
// ignored); on invalid text prints the error line and returns "0".
std::string HexTextToBytes(const std::string& text);
// Same parse, without printing: nullopt on invalid text.
std::optional<std::string> ParseHexText(const std::string& text);

// Reads a 32-bit integer: blanks, sign, $/x/0x/%/& prefixes.
std::optional<int32_t> TextToInt32(const std::string& text);

// The program's file name from its path (after the last '/', '\' or ':').
std::string ProgramFileName(const std::string& path);

// The help text lines, usage line first, without line ends.
std::vector<std::string> HelpLines(const std::string& programPath);
// The two version lines.
std::vector<std::string> VersionLines();

class TAmbrel : public TCustomApplication {
 public:
  explicit TAmbrel(std::vector<std::string> args);
  ~TAmbrel() override;

  std::unique_ptr<platform::TTCPBlockSocket> TcpClient;
  std::unique_ptr<platform::TUDPBlockSocket> UdpClient;
  std::string Port;
  std::string Address = "0.0.0.0";
  std::string BindPort = kDefaultBindPort;
  int32_t UseUdp = 0;
  bool Quiet = false;
  int32_t HexMode = 0;
  std::atomic<int32_t> WaitMs{0};  // read by the receive threads
  std::string Data;
  std::unique_ptr<TTCPService> TcpService;
  std::unique_ptr<TUDPService> UdpService;

  void RunStep() override;
  virtual void PrintHelp();
  void SendTcp();
  void SendUdp();
  void ReportReceived(const ReceiveReport& report);

  // The send line for a payload field and local port.
  std::string SendLine(const char* proto, int localPort,
                       const std::string& payloadField) const;

 private:
  // The payload to send; hex mode converts (with its error line).
  std::string Payload() const;
  void ResponseWindow(bool running) const;

  ReceiveHandler handler_;
};

// Writes "Error: " and the text of a socket error code as one line.
void WriteErrorLine(int32_t code);

// The application object of a run without a wait, left with its receive
// service to the end of the process.
extern TAmbrel* LeftRunning;

// Program entry: runs one application object and returns the exit status.
int AmbrelMain(int argc, char** argv);
