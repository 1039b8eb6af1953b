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
std::string HexTextToBytes(std::string_view text);
// Same parse, without printing: nullopt on invalid text.
std::optional<std::string> ParseHexText(std::string_view text);

// Reads a 32-bit integer: blanks, sign, $/x/0x/%/& prefixes.
std::optional<int32_t> TextToInt32(std::string_view text);

// The program's file name from its path (after the last '/', '\' or ':').
std::string ProgramFileName(const std::string& path);

// The help text lines, usage line first, without line ends.
std::vector<std::string> HelpLines(const std::string& programPath);
// The two version lines.
std::vector<std::string> VersionLines();

class TAmbrel : public TCustomApplication {
 public:
  explicit TAmbrel(std::vector<std::string> args);
  // Reads the parameters in place: argv must outlive the object.
  TAmbrel(int argc, const char* const* argv);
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
  // The payload as given; a view of a parameter (or of text that outlives
  // the object).
  std::string_view Data;
  std::unique_ptr<TTCPService> TcpService;
  std::unique_ptr<TUDPService> UdpService;

  void RunStep() override;
  virtual void PrintHelp();
  void SendTcp();
  void SendUdp();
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
