// The sending side of a run: send, the send line, the response window and
// the replies on the sending socket.
#include "client/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "console/clock.h"
#include "console/output.h"
#include "frame/interrupt.h"
#include "tool_limits.h"

TClient::TClient(const TSettings& settings, const TRunPlan& plan, TReports& reports,
                 TPayloadFile& file)
    : settings_(settings), plan_(plan), reports_(reports), file_(file) {}

bool TClient::Run(bool serviceRunning) {
  if (plan_.Rounds > 0 && settings_.UseUdp)
    SendUdpRounds(serviceRunning);
  else if (plan_.Rounds > 0)
    SendTcpRounds(serviceRunning);
  else if (settings_.UseUdp)
    SendUdp(serviceRunning);
  else
    SendTcp(serviceRunning);
  return !failed_;
}

void TClient::Listen() {
  sockets::TUDPBlockSocket none;  // no sending socket to read
  ResponseWindow(none);
}

sockets::TSendSetup TClient::SendSetup() const {
  sockets::TSendSetup setup;
  setup.Source = settings_.Source;
  setup.Broadcast = settings_.Broadcast;
  setup.Ttl = settings_.Ttl;
  return setup;
}

void TClient::Fail(std::string_view message) {
  reports_.Error(message);
  failed_ = true;
}

void TClient::FailCode(int32_t code) { Fail(sockets::SocketErrorText(code)); }

std::optional<std::string_view> TClient::DataPayload(std::string& bytes) const {
  if (!settings_.HexMode) return settings_.Data;
  std::optional<std::string> parsed = ParseHexText(settings_.Data);
  if (!parsed) return std::nullopt;
  bytes = std::move(*parsed);
  return bytes;
}

std::string_view TClient::Payload(std::string& bytes) {
  if (const std::optional<std::string_view> data = DataPayload(bytes)) return *data;
  return InvalidHex(bytes);
}

std::string_view TClient::InvalidHex(std::string& bytes) {
  Fail("hex value not valid!");
  bytes.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
  return bytes;
}

bool TClient::FileOpened() {
  if (!file_.Failed()) return true;
  Fail("cannot open " + std::string(settings_.File) + ": " + file_.Error());
  return false;
}

bool TClient::ReadAhead(std::string& out, size_t most) {
  while (out.size() < most && !file_.Done()) out.append(file_.Next());
  if (!file_.Failed()) return true;
  Fail("cannot read " + std::string(settings_.File) + ": " + file_.Error());
  return false;
}

TSendInfo TClient::SendInfo(const char* proto, int localPort, int port,
                            std::string_view bytes) const {
  TSendInfo info;
  info.Proto = proto;
  info.LocalPort = localPort;
  info.Address = settings_.Address;
  info.PortText = settings_.Port;
  info.Port = port;
  info.HexMode = settings_.HexMode != 0;
  info.Data = settings_.Data;
  info.Bytes = bytes;
  if (settings_.FileGiven) {
    info.File = settings_.File;
    info.FileBytes = bytes.size();
  }
  return info;
}

bool TClient::Satisfied() const {
  if (const TRoundLog* rounds = reports_.Rounds(); rounds != nullptr) return rounds->Complete();
  return reports_.Shown() >= plan_.Answers;
}

void TClient::ResponseWindow(sockets::TBlockSocket& client) {
  console::ReleaseHeldLine();  // -q: the title was held for a send line that never came
  const bool expecting = plan_.EndsOnAnswers;
  const int64_t waitMs = std::max<int64_t>(plan_.WaitMs, 0);  // rounds wait without -w
  // Listening with a wait of 0 ends only by an interrupt or the answers.
  const bool endless = plan_.Listening && plan_.WaitMs <= 0;
  if (!plan_.Replies && !expecting) {
    if (!endless) {
      (void)frame::SleepUnlessInterrupted(waitMs);
      return;
    }
    while (!frame::SleepUnlessInterrupted(limits::kLongestServiceWaitMs)) {
    }
    return;
  }
  if (expecting) {
    (void)expectWake_.Open();  // without one, each slice of the wait checks
    if (TRoundLog* rounds = reports_.Rounds(); rounds != nullptr)
      rounds->WakeWhenComplete(&expectWake_);
    else
      reports_.WakeWhenShown(plan_.Answers, &expectWake_);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
  bool reading = plan_.Replies && client.HasSocket();
  for (;;) {
    if (expecting && Satisfied()) return;
    // A refusal ends a run that judges its answers at once; rounds go on.
    if (refused_ && plan_.Judged && plan_.Rounds == 0) return;
    const auto left =
        endless ? int64_t{limits::kLongestServiceWaitMs}
                : std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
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
    if (frame::InterruptHandle() != kInvalidSocket)
      watch[count++].Handle = frame::InterruptHandle();
    sockets::WaitAnyReadable(watch.data(), count, slice);
    if (clientAt == watch.size() || !watch[clientAt].Ready) continue;
    reading = settings_.UseUdp ? TakeUdpReplies(static_cast<sockets::TUDPBlockSocket&>(client))
                               : TakeTcpReply(static_cast<sockets::TTCPBlockSocket&>(client));
    reports_.Flush();
  }
}

ReceiveReport TClient::ReplyReport(const sockets::TBlockSocket& client,
                                   const sockaddr_storage& from, const char* proto) const {
  ReceiveReport report;
  if (reports_.NeedsStamp()) report[kSlotStamp] = ArrivalStamp();
  report[kSlotRemoteIp] = sockets::AddressText(from);
  report[kSlotRemotePort] = std::to_string(sockets::AddressPort(from));
  report[kSlotLocalIp] = sockets::AddressText(client.LocalSin);
  report[kSlotLocalPort] = std::to_string(client.LocalPort());
  report[kSlotProtocol] = proto;
  return report;
}

bool TClient::TakeTcpReply(sockets::TTCPBlockSocket& client) {
  using TReceived = sockets::TTCPBlockSocket::TReceived;
  std::string data;
  switch (client.Receive(data)) {
    case TReceived::Nothing: return true;
    case TReceived::Closed:
      // The destination is done; the close sequence still ends ours.
      client.LastError = 0;
      return false;
    case TReceived::Failed:
      reports_.Error(sockets::SocketErrorText(client.LastError));
      return false;
    case TReceived::Data: break;
  }
  ReceiveReport report = ReplyReport(client, client.RemoteSin, "TCP");
  report[kSlotData] = std::move(data);
  reports_.ReplyReceived(report, replyTail_);
  return true;
}

bool TClient::TakeUdpReplies(sockets::TUDPBlockSocket& client) {
  (void)TakeUdpBatch(client);
  return true;  // after an error too: later datagrams may still come
}

size_t TClient::TakeUdpBatch(sockets::TUDPBlockSocket& client) {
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
    reports_.ReplyReceived(report);
  }
  return n;
}

void TClient::TakeQueuedReplies(sockets::TUDPBlockSocket& client) {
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
  reports_.Flush();
}

void TClient::ReplyError(int32_t code) {
  // The destination refused what was sent: with -e, the run has failed
  // (as at a TCP refusal), unless rounds go on.
  refused_ = true;
  if (plan_.Judged && plan_.Rounds == 0) failed_ = true;
  RoundError(code);
}

void TClient::RoundError(int32_t code) {
  // A flood of ICMP errors (a peer refusing a flood of ours, or forged
  // ones) would otherwise be a flood of lines; each round says its own.
  for (TSeenError& seen : replyErrors_) {
    if (seen.Code == code) {
      if (seen.Round >= round_) {
        ++seen.More;
        return;
      }
      seen.Round = round_;
      reports_.Flush();
      reports_.Error(sockets::SocketErrorText(code));
      return;
    }
  }
  replyErrors_.push_back({code, 0, round_});
  reports_.Flush();
  reports_.Error(sockets::SocketErrorText(code));
}

void TClient::SayRepeatedErrors() {
  for (const TSeenError& seen : replyErrors_)
    if (seen.More > 0) reports_.RepeatedError(sockets::SocketErrorText(seen.Code), seen.More);
  replyErrors_.clear();
}

void TClient::SendTcp(bool serviceRunning) {
  if (settings_.FileGiven && !FileOpened()) return;
  // A file is read before the connect, as far as its first piece: one that
  // cannot be read leaves the destination no connection at all.
  std::string first;
  if (settings_.FileGiven && !ReadAhead(first, 1)) return;
  if (file_.Stopped()) return;  // interrupted: nothing sent
  // An answer to this payload is printed after the send line, as long as
  // the send goes through at once. A connect or send that has to wait lets
  // go, so that answers meanwhile are printed (and our own service, which
  // may be what it waits on, can go on), and so does the held title.
  std::optional<console::TOutputHold> hold;
  const auto letGo = [&hold] {
    hold.reset();
    console::ReleaseHeldLine();
  };
  // A payload known without a word before the connect goes out as soon as
  // the connection is there, which tells that it is, without a wait.
  std::string bytes;
  const std::string_view known =
      settings_.FileGiven ? std::string_view() : DataPayload(bytes).value_or(std::string_view());
  TcpClient = std::make_unique<sockets::TTCPBlockSocket>();
  sockets::TTCPBlockSocket& sock = *TcpClient;
  sock.Setup = SendSetup();
  // An interrupt ends the connect and the send at once.
  sock.Stop = frame::InterruptHandle();
  sock.BeforeWait = letGo;
  sock.FirstBytes = known;
  if (!known.empty()) {
    hold.emplace();
    reports_.MarkSend();
  }
  sock.Connect(settings_.Address, settings_.Port, settings_.ConnectTimeoutMs);
  sock.BeforeWait = nullptr;
  sock.FirstBytes = {};
  if (sock.LastError != 0) {
    hold.reset();
    if (!frame::Interrupted()) FailCode(sock.LastError);
    TcpClient.reset();
    return;
  }
  // The rest of a file is streamed a piece at a time. Hex text found
  // invalid before anything went out is replaced by "0", as with -d.
  std::string_view payload = known;
  if (known.empty()) {
    if (!settings_.FileGiven)
      payload = Payload(bytes);
    else if (file_.Invalid())
      payload = InvalidHex(bytes);
    else
      payload = first;
  }
  const bool streaming = settings_.FileGiven && !file_.Done();
  bool cut = false;  // the connection ends with a reset: the payload is not whole
  {
    if (sock.FirstSent == 0) {
      if (!hold) hold.emplace();
      reports_.MarkSend();
    }
    uint64_t sent = 0;
    sock.SendAll(payload.substr(sock.FirstSent), letGo);
    if (sock.LastError == 0) sent = payload.size();
    // A regular file goes from the file to the connection without passing
    // through here, a bounded piece at a time so that an interrupt is seen.
    bool direct = streaming;
    while (streaming && sock.LastError == 0 && !file_.Done()) {
      if (frame::Interrupted()) break;
      if (platform::TInput* in = direct ? file_.Direct() : nullptr) {
        bool atEnd = false, unsupported = false;
        sent += sock.SendFile(*in, limits::kFileSendPiece, atEnd, unsupported, letGo);
        if (atEnd) file_.EndReached();
        if (unsupported) direct = false;
        continue;
      }
      const std::string_view piece = file_.Next();
      sock.SendAll(piece, letGo);
      if (sock.LastError == 0) sent += piece.size();
    }
    if (frame::Interrupted()) {
      cut = true;  // nothing more is said: the run ends by the interrupt
    } else if (sock.LastError != 0) {
      FailCode(sock.LastError);
    } else if (streaming && file_.Failed()) {
      Fail("cannot read " + std::string(settings_.File) + ": " + file_.Error());
      cut = true;
    } else if (streaming && file_.Invalid()) {
      Fail("hex value not valid!");
      cut = true;
    } else if (!settings_.Quiet) {
      TSendInfo info =
          SendInfo("TCP", sock.LocalPort(), sockets::AddressPort(sock.RemoteSin), payload);
      if (settings_.FileGiven) info.FileBytes = sent;
      reports_.Send(info);
    }
    hold.reset();
  }
  if (cut) {
    sock.Abort();
    TcpClient.reset();
    return;
  }
  if (serviceRunning && plan_.Waiting) ResponseWindow(sock);
  TcpClient.reset();  // shutdown, drain, close
}

bool TClient::OpenUdp() {
  UdpClient = std::make_unique<sockets::TUDPBlockSocket>();
  sockets::TUDPBlockSocket& sock = *UdpClient;
  sock.Setup = SendSetup();
  sock.BeforeWait = [] { console::ReleaseHeldLine(); };
  sock.Connect(settings_.Address, settings_.Port);
  if (sock.LastError != 0) {
    FailCode(sock.LastError);
    UdpClient.reset();
    return false;
  }
  if (settings_.Reply) {
    sock.ReportIcmpErrors();
    sock.SetReceiveBuffer(limits::kUdpReceiveBuffer);  // as the bind port's
  }
  return true;
}

void TClient::SendUdp(bool serviceRunning) {
  if (settings_.FileGiven && !FileOpened()) return;
  if (!OpenUdp()) return;
  sockets::TUDPBlockSocket& sock = *UdpClient;
  std::string bytes;
  std::string_view payload;
  if (settings_.FileGiven) {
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
    reports_.MarkSend();
    sock.SendDatagram(payload);
    if (sock.LastError != 0) {
      FailCode(sock.LastError);
    } else if (!settings_.Quiet) {
      sock.RefreshLocal();  // the first sendto() chose the local port
      reports_.Send(
          SendInfo("UDP", sock.LocalPort(), sockets::AddressPort(sock.Destination.Addr), payload));
    }
  }
  if (serviceRunning && plan_.Waiting) ResponseWindow(sock);
  if (plan_.Replies) {
    TakeQueuedReplies(sock);
    SayRepeatedErrors();
    // Replies the sending socket had no room for, as for the bind port.
    if (const uint32_t lost = sock.ReceiveDrops(); lost > 0) {
      reports_.Flush();
      reports_.Warning(LostText(lost));
    }
  }
  UdpClient.reset();
}

// ---- rounds (-n) ---------------------------------------------------------------

void TClient::Between(sockets::TBlockSocket* client, std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  bool reading = plan_.Replies && client != nullptr && client->HasSocket();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || frame::Interrupted()) return;
    if (!reading) {
      (void)frame::SleepUnlessInterrupted(left);
      return;
    }
    const int slice = static_cast<int>(
        std::min<int64_t>(frame::SliceShortOfSlack(left), limits::kLongestServiceWaitMs));
    std::array<platform::TWatch, 2> watch;
    size_t count = 0;
    watch[count++].Handle = client->Handle;
    if (frame::InterruptHandle() != kInvalidSocket)
      watch[count++].Handle = frame::InterruptHandle();
    sockets::WaitAnyReadable(watch.data(), count, slice);
    if (!watch[0].Ready) continue;
    reading = settings_.UseUdp ? TakeUdpReplies(static_cast<sockets::TUDPBlockSocket&>(*client))
                               : TakeTcpReply(static_cast<sockets::TTCPBlockSocket&>(*client));
    reports_.Flush();
  }
}

void TClient::SendUdpRounds(bool serviceRunning) {
  if (settings_.FileGiven && !FileOpened()) return;
  if (!OpenUdp()) return;
  sockets::TUDPBlockSocket& sock = *UdpClient;
  std::string bytes;
  std::string_view payload;
  if (settings_.FileGiven) {
    if (!ReadAhead(bytes, limits::kMaxTransfer + 1) || file_.Stopped()) {
      UdpClient.reset();
      return;
    }
    payload = file_.Invalid() ? InvalidHex(bytes) : std::string_view(bytes);
  } else {
    payload = Payload(bytes);
  }
  TRoundLog& log = *reports_.Rounds();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto interval = std::chrono::milliseconds(plan_.IntervalMs);
  // Back to back (-i 0), the rounds go out in batches.
  const uint32_t most = plan_.IntervalMs == 0 ? limits::kMaxDatagramsPerSend : 1;
  bool local = false;  // the local port is known
  uint32_t r = 0;      // rounds sent
  while (r < plan_.Rounds && !frame::Interrupted()) {
    if (r > 0 && plan_.IntervalMs > 0) {
      Between(&sock, start + interval * r);
      if (frame::Interrupted()) break;
    }
    const uint32_t batch = std::min(most, plan_.Rounds - r);
    {
      console::TOutputHold hold;  // an answer is printed after its send line
      log.Sending(r, batch);
      round_ = r + 1;
      auto sent = static_cast<uint32_t>(sock.SendDatagrams(payload, batch));
      if (sent == 0) {
        // The error may be an earlier round's, refused: the system says so
        // at the next send, once, and then sends again.
        const int32_t code = sock.LastError;
        sent = static_cast<uint32_t>(sock.SendDatagrams(payload, batch));
        if (sent > 0) RoundError(code);
      }
      if (sent > 0 && !settings_.Quiet) {
        if (!local) sock.RefreshLocal();  // the first sendto() chose the local port
        local = true;
        TSendInfo info =
            SendInfo("UDP", sock.LocalPort(), sockets::AddressPort(sock.Destination.Addr), payload);
        info.Round = r + 1;
        reports_.Sends(info, sent);
      }
      r += sent;
      if (sent == 0) {
        // This round is lost; the next ones may go through.
        RoundError(sock.LastError);
        ++r;
      }
      log.Sent(r);
    }
    // Back to back, the replies are taken between batches.
    if (plan_.IntervalMs == 0 && plan_.Replies) {
      (void)TakeUdpBatch(sock);
      reports_.Flush();
    }
  }
  if (serviceRunning && plan_.Waiting && !frame::Interrupted()) ResponseWindow(sock);
  if (plan_.Replies) {
    TakeQueuedReplies(sock);
    SayRepeatedErrors();
    if (const uint32_t lost = sock.ReceiveDrops(); lost > 0) {
      reports_.Flush();
      reports_.Warning(LostText(lost));
    }
  }
  UdpClient.reset();
}

void TClient::SendTcpRounds(bool serviceRunning) {
  if (settings_.FileGiven && !FileOpened()) return;
  // Each round sends the same bytes: a file is read whole, once.
  std::string bytes;
  std::string_view payload;
  if (settings_.FileGiven) {
    if (!ReadAhead(bytes, std::string::npos) || file_.Stopped()) return;
    payload = file_.Invalid() ? InvalidHex(bytes) : std::string_view(bytes);
  } else {
    payload = Payload(bytes);
  }
  TRoundLog& log = *reports_.Rounds();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto interval = std::chrono::milliseconds(plan_.IntervalMs);
  uint32_t r = 0;
  while (r < plan_.Rounds && !frame::Interrupted()) {
    if (r > 0) {
      // The last round's connection is read until the next is due.
      Between(TcpClient.get(), start + interval * r);
      TcpClient.reset();  // shutdown, drain, close
      if (frame::Interrupted()) break;
    }
    round_ = r + 1;
    TcpClient = std::make_unique<sockets::TTCPBlockSocket>();
    sockets::TTCPBlockSocket& sock = *TcpClient;
    sock.Setup = SendSetup();
    sock.Stop = frame::InterruptHandle();
    replyTail_.clear();
    sock.Connect(settings_.Address, settings_.Port, settings_.ConnectTimeoutMs);
    if (sock.LastError == 0) {
      std::optional<console::TOutputHold> hold(std::in_place);
      const auto letGo = [&hold] { hold.reset(); };
      log.Sending(r, 1);
      sock.SendAll(payload, letGo);
      if (sock.LastError == 0 && !settings_.Quiet) {
        TSendInfo info =
            SendInfo("TCP", sock.LocalPort(), sockets::AddressPort(sock.RemoteSin), payload);
        info.Round = r + 1;
        reports_.Send(info);
      }
    }
    ++r;
    log.Sent(r);
    if (sock.LastError != 0) {
      // A refused round is unanswered; a device that is booting may
      // answer the next ones.
      if (!frame::Interrupted()) RoundError(sock.LastError);
      sock.Abort();
      TcpClient.reset();
    }
  }
  if (TcpClient && serviceRunning && plan_.Waiting && !frame::Interrupted())
    ResponseWindow(*TcpClient);
  else if (serviceRunning && plan_.Waiting && !frame::Interrupted()) {
    sockets::TTCPBlockSocket none;
    ResponseWindow(none);
  }
  TcpClient.reset();
  SayRepeatedErrors();
}
