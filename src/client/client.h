// The sending side of a run: the payload sent once over TCP or UDP, its
// send line, then the response window, reading replies on the sending
// socket when the plan asks for them.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/payload_file.h"
#include "reports.h"
#include "settings.h"
#include "sockets/sockets.h"

class TClient {
 public:
  // The payload's file, if the settings name one, is opened already.
  TClient(const TSettings& settings, const TRunPlan& plan, TReports& reports, TPayloadFile& file);

  // Sends, and holds the response window while serviceRunning. False if
  // the run could not do what was asked (its Error line is shown).
  bool Run(bool serviceRunning);
  // Sends nothing: holds the wait while the bind-port services show what
  // arrives (a wait of 0: until an interrupt, or the answers asked for).
  void Listen();

  std::unique_ptr<sockets::TTCPBlockSocket> TcpClient;
  std::unique_ptr<sockets::TUDPBlockSocket> UdpClient;

 private:
  void SendTcp(bool serviceRunning);
  void SendUdp(bool serviceRunning);
  // -n: the payload once a round, over UDP from one socket, over TCP on a
  // connection of each round's own; then the response window.
  void SendTcpRounds(bool serviceRunning);
  void SendUdpRounds(bool serviceRunning);
  // Between two rounds: until the next one is due, reading replies on
  // client (if any) meanwhile.
  void Between(sockets::TBlockSocket* client, std::chrono::steady_clock::time_point until);
  // What failed in a round: its Error line, once a round for each error.
  void RoundError(int32_t code);
  void Fail(std::string_view message);
  void FailCode(int32_t code);
  // How the sending socket is set up before it sends.
  sockets::TSendSetup SendSetup() const;
  // Makes UdpClient for the destination, reading replies when asked; false
  // (with its Error line, and no socket) if it cannot.
  bool OpenUdp();
  // The payload of -d: the text itself, or in hex mode its bytes, kept in
  // bytes (with the error of invalid text).
  std::string_view Payload(std::string& bytes);
  // The same without a word: nullopt for hex text that is not valid.
  std::optional<std::string_view> DataPayload(std::string& bytes) const;
  // Says that the hex text is not valid; the payload is then "0".
  std::string_view InvalidHex(std::string& bytes);
  // Whether the payload's file was opened; if not, says why.
  bool FileOpened();
  // Reads the file's payload into out until it holds most bytes or the
  // file is done; false, saying why, if it could not be read.
  bool ReadAhead(std::string& out, size_t most);
  TSendInfo SendInfo(const char* proto, int localPort, int port, std::string_view bytes) const;
  // Waits out the response window: with replies, reading the sending
  // socket meanwhile; until enough answers came, when that ends it.
  void ResponseWindow(sockets::TBlockSocket& client);
  // Whether the window can end: enough answers, or every round answered.
  bool Satisfied() const;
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
  ReceiveReport ReplyReport(const sockets::TBlockSocket& client, const sockaddr_storage& from,
                            const char* proto) const;

  const TSettings& settings_;
  const TRunPlan& plan_;
  TReports& reports_;
  TPayloadFile& file_;
  // Each error code seen on the sending socket, with how often it came
  // again. Few: the system has a few dozen codes.
  struct TSeenError {
    int32_t Code = 0;
    uint64_t More = 0;
    uint32_t Round = 0;  // the last round it was shown for
  };
  std::vector<TSeenError> replyErrors_;
  sockets::TWakeEvent expectWake_;
  // The end of the reply stream before its latest block, for a match that
  // spans blocks.
  std::string replyTail_;
  uint32_t round_ = 0;    // with rounds: the latest sent, from 1
  bool refused_ = false;  // an error came back for a datagram sent (-r)
  bool failed_ = false;
};
