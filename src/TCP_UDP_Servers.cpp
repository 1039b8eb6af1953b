// Receive report, receive handler and the TCP and UDP receive services.
#include "TCP_UDP_Servers.h"

#include <chrono>
#include <cstdio>

#include "platform/exception.h"

using platform::Exception;

const char* const kTcpServiceDefaultPort = "55009";
const char* const kUdpServiceDefaultPort = "55010";

namespace {

constexpr int kPassWaitMs = 1000;
constexpr int kBindWaitMs = 5000;  // a local bind never takes this long
constexpr size_t kBatchFlushBytes = 32768;
constexpr int kUdpReceiveBuffer = 4 << 20;

// Scope guard: the bind gate opens however the bind step ends.
struct OpenOnExit {
  TBindGate& Gate;
  ~OpenOnExit() { Gate.Open(); }
};

}  // namespace

// ---- receive report ----------------------------------------------------------

std::string FormatArrivalStamp(const platform::LocalClock& t,
                               const platform::TimeFormat& tf) {
  char buf[32];
  (void)std::snprintf(buf, sizeof(buf), tf.LeadingZeroHour ? "%02d" : "%d", t.Hour);
  std::string s = "<- @ ";
  s += buf;
  (void)std::snprintf(buf, sizeof(buf), "%c%02d%c%02d", tf.Separator, t.Minute,
                      tf.Separator, t.Second);
  s += buf;
  return s;
}

std::string ArrivalStamp() {
  return FormatArrivalStamp(platform::LocalTimeNow(),
                            platform::LocaleTimeFormat());
}

void FillAddressSlots(ReceiveReport& report, const platform::TBlockSocket& sock,
                      const char* protocol) {
  report[kSlotStamp] = ArrivalStamp();
  report[kSlotRemoteIp] = platform::AddressText(sock.RemoteSin);
  report[kSlotRemotePort] = std::to_string(platform::AddressPort(sock.RemoteSin));
  report[kSlotLocalIp] = platform::AddressText(sock.LocalSin);
  report[kSlotLocalPort] = std::to_string(platform::AddressPort(sock.LocalSin));
  report[kSlotProtocol] = protocol;
}

void ReceiveHandler::operator()(const ReceiveReport& report) const {
  if (!target_) return;
  std::shared_lock<std::shared_mutex> guard(target_->Lock);
  if (target_->Fn) target_->Fn(report);
}

void ReceiveHandler::Detach() {
  if (!target_) return;
  std::unique_lock<std::shared_mutex> guard(target_->Lock);
  target_->Fn = nullptr;
}

void TBindGate::Open() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
  }
  cv_.notify_all();
}

void TBindGate::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
               [this] { return open_; });
}

// ---- TCP connection worker -----------------------------------------------------

TTCPThrd::TTCPThrd(TSocket handle, ReceiveHandler onReceive)
    : TThread(true), SocketHandle(handle), OnReceive(std::move(onReceive)) {}

TTCPThrd::~TTCPThrd() { OnReceive.Clear(); }

bool TTCPThrd::Spawn(TSocket handle, const ReceiveHandler& onReceive) {
  TTCPThrd* worker = nullptr;
  try {
    worker = new TTCPThrd(handle, onReceive);
    worker->Start();
    return true;
  } catch (...) {
    // No thread for this connection: drop it, keep serving the others.
    delete worker;
    platform::CloseSocketHandle(handle);
    return false;
  }
}

void TTCPThrd::Execute() {
  platform::TTCPBlockSocket sock;
  sock.Adopt(SocketHandle);
  SocketHandle = kInvalidSocket;  // the socket object owns it now
  FillAddressSlots(Report, sock, "TCP");
  Report[kSlotData].clear();
  Report[kSlotError].clear();
  std::string packet = sock.RecvPacket(kPassWaitMs);
  if (sock.LastError != 0)
    Report[kSlotError] = platform::SocketErrorText(sock.LastError);
  if (!packet.empty()) Report[kSlotData] = std::move(packet);
  OnReceive(Report);
  // sock's destructor runs the close sequence, also when the handler throws.
}

// ---- service control -----------------------------------------------------------

TReceiveService::TReceiveService(ReceiveHandler onReceive,
                                 std::string listenPort)
    : TThread(false),
      OnReceive(std::move(onReceive)),
      ListenPort(std::move(listenPort)) {}

void TReceiveService::StartService() {
  Start();
  Running = true;
  Bound.Wait(kBindWaitMs);
}

void TReceiveService::StopService() {
  Running = false;
  Terminate();
  Wake.Signal();
}

void TReceiveService::EndService() {
  Terminate();
  Wake.Signal();
  EndThread();
  // Only now: the thread can no longer read the handler.
  OnReceive.Clear();
}

// ---- TCP receive service ---------------------------------------------------------

TTCPService::TTCPService(ReceiveHandler onReceive)
    : TReceiveService(std::move(onReceive), kTcpServiceDefaultPort) {}

TTCPService::~TTCPService() { EndService(); }

void TTCPService::Execute() {
  platform::TTCPBlockSocket sock;
  {
    OpenOnExit open{Bound};
    sock.BindWildcard4(ListenPort, SOCK_STREAM, IPPROTO_TCP);
    if (sock.LastError != 0) {
      throw Exception("TCP Bind failed with error code " +
                      std::to_string(sock.LastError));
    }
    if (sock.HasSocket()) {
      // Linger on with 0 s, on purpose: accepted connections inherit it and
      // end with a reset, so a run leaves no TIME_WAIT behind on the port.
      sock.SetLinger(true, 10);
      sock.Listen();
    }
  }
  while (!Terminated()) {
    if (platform::WaitReadable(sock.Handle, Wake.Fd(), kPassWaitMs) != 1)
      continue;
    TSocket conn = sock.Accept();
    if (conn == kInvalidSocket) {
      // Out of descriptors: the connection stays queued; let workers finish
      // instead of spinning on it.
      if (platform::IsOutOfResources(sock.LastError)) platform::SleepMs(10);
      continue;
    }
    TTCPThrd::Spawn(conn, OnReceive);
  }
  sock.CloseSocket();  // a listener has nothing to shut down or drain
}

// ---- UDP receive service ---------------------------------------------------------

TUDPService::TUDPService(ReceiveHandler onReceive)
    : TReceiveService(std::move(onReceive), kUdpServiceDefaultPort) {}

TUDPService::~TUDPService() { EndService(); }

void TUDPService::Execute() {
  ReceiveReport report;
  platform::TUDPBlockSocket sock;
  {
    OpenOnExit open{Bound};
    sock.BindWildcard4(ListenPort, SOCK_DGRAM, IPPROTO_UDP);
    if (sock.LastError != 0)
      throw Exception("UDP Bind failed with error code " +
                      std::to_string(sock.LastError));
    // Room for a burst that arrives while this thread is not scheduled;
    // the default buffer holds only a few milliseconds of small datagrams.
    sock.SetReceiveBuffer(kUdpReceiveBuffer);
  }
  const int32_t timedOut = platform::TimedOutCode();
  auto isTimeout = [timedOut](int32_t code) {
    return code == timedOut || code == platform::wsa::kTimedOut;
  };
  // Reports of datagrams that were already queued go out together; the
  // output is flushed before every wait, so nothing is held back.
  platform::TOutputBatch batch;
  while (!Terminated()) {
    std::string data = sock.RecvDatagram(0, kInvalidSocket);
    if (isTimeout(sock.LastError)) {
      batch.Flush();
      data = sock.RecvDatagram(kPassWaitMs, Wake.Fd());
    }
    int32_t code = sock.LastError;
    if (isTimeout(code)) continue;
    FillAddressSlots(report, sock, "UDP");
    // One record for the thread's life, on purpose: an error report keeps
    // the data of the last datagram, a data report the last error text.
    if (code != 0)
      report[kSlotError] = platform::SocketErrorText(code);
    else
      report[kSlotData] = std::move(data);
    OnReceive(report);
    if (batch.Pending() >= kBatchFlushBytes) batch.Flush();
    // Pause only after a failure, so a failing socket cannot spin while a
    // burst of datagrams is taken without delay.
    if (code != 0) {
      batch.Flush();
      platform::SleepMs(1);
    }
  }
}
