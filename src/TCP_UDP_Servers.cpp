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
// A worker's stack: its deepest path (report formatting, the resolver's
// numeric host text, the locale's time conversion) needs a fraction of
// this, also under AddressSanitizer; thousands of workers then cost little.
constexpr size_t kWorkerStackBytes = 256 << 10;
// Pause when the process has no descriptor left for a queued connection.
constexpr int kOutOfResourcesPauseMs = 10;
// At the stop, how long arrivals already queued are still taken.
constexpr auto kTakeRemainingTcp = std::chrono::milliseconds(20);
constexpr auto kTakeRemainingUdp = std::chrono::milliseconds(100);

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
  if (!target_ || target_->Cut.load()) return;
  std::shared_lock<std::shared_mutex> guard(target_->Lock);
  if (target_->Fn) target_->Fn(report);
}

void ReceiveHandler::Detach() {
  if (!target_) return;
  target_->Cut.store(true);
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

TTCPThrd::TTCPThrd(TSocket handle, const sockaddr_storage& peer,
                   ReceiveHandler onReceive)
    : TThread(true, kWorkerStackBytes),
      SocketHandle(handle),
      Peer(peer),
      OnReceive(std::move(onReceive)) {}

TTCPThrd::~TTCPThrd() { OnReceive.Clear(); }

bool TTCPThrd::Spawn(TSocket handle, const sockaddr_storage& peer,
                     const ReceiveHandler& onReceive) {
  TTCPThrd* worker = nullptr;
  try {
    worker = new TTCPThrd(handle, peer, onReceive);
    worker->Start();
    return true;
  } catch (...) {
    // No thread (or no memory) for this connection: the caller serves it.
    if (worker != nullptr) worker->SocketHandle = kInvalidSocket;
    delete worker;
    return false;
  }
}

void TTCPThrd::Serve(TSocket handle, const sockaddr_storage& peer,
                     const ReceiveHandler& onReceive, int waitMs,
                     const TThread* stopper, TSocket wakeFd) {
  platform::TTCPBlockSocket sock;
  sock.Adopt(handle, peer);
  ReceiveReport report;
  FillAddressSlots(report, sock, "TCP");
  std::string packet = sock.RecvPacket(waitMs, wakeFd);
  const bool stopped = stopper != nullptr && stopper->Terminated();
  const int32_t timedOut = platform::TimedOutCode();
  // A stop that cut the wait short leaves nothing to report: the peer's
  // time was not up.
  if (!(stopped && sock.LastError == timedOut)) {
    if (sock.LastError != 0)
      report[kSlotError] = platform::SocketErrorText(sock.LastError);
    report[kSlotData] = std::move(packet);
    onReceive(report);
  }
  // At the stop the process is about to end: no pause for the peer.
  if (stopped) sock.CloseSocket();
  // Otherwise sock's destructor runs the close sequence, also when the
  // handler throws.
}

void TTCPThrd::Execute() {
  TSocket handle = SocketHandle;
  SocketHandle = kInvalidSocket;  // the socket object owns it now
  Serve(handle, Peer, OnReceive, kPassWaitMs);
}

// ---- service control -----------------------------------------------------------

TReceiveService::TReceiveService(ReceiveHandler onReceive,
                                 std::string listenPort)
    : TThread(false),
      OnReceive(std::move(onReceive)),
      ListenPort(std::move(listenPort)) {}

void TReceiveService::StartService() {
  (void)Wake.Open();  // without one, a stop waits for the pass to end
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
    AcceptQueued(sock);
  }
  TakeRemaining(sock);
  sock.CloseSocket();  // a listener has nothing to shut down or drain
}

void TTCPService::AcceptQueued(platform::TTCPBlockSocket& listener) {
  // One pass takes the whole queue: in a storm of connections, taking one
  // per wake-up leaves the rest to wait, and to be reset at the end.
  while (!Terminated()) {
    sockaddr_storage peer{};
    TSocket conn = listener.Accept(peer);
    if (conn == kInvalidSocket) {
      // Out of descriptors: the connection stays queued; let workers finish
      // instead of spinning on it.
      if (platform::IsOutOfResources(listener.LastError))
        (void)platform::WaitReadable(kInvalidSocket, Wake.Fd(),
                                     kOutOfResourcesPauseMs);
      return;
    }
    // Without a thread for it, the connection is served here: a silent peer
    // then holds up the next ones for its second, but none is lost.
    if (!TTCPThrd::Spawn(conn, peer, OnReceive))
      TTCPThrd::Serve(conn, peer, OnReceive, kPassWaitMs, this, Wake.Fd());
    if (platform::WaitReadable(listener.Handle, kInvalidSocket, 0) != 1) return;
  }
}

void TTCPService::TakeRemaining(platform::TTCPBlockSocket& listener) {
  if (!listener.HasSocket()) return;
  const auto until = std::chrono::steady_clock::now() + kTakeRemainingTcp;
  while (std::chrono::steady_clock::now() < until &&
         platform::WaitReadable(listener.Handle, kInvalidSocket, 0) == 1) {
    sockaddr_storage peer{};
    TSocket conn = listener.Accept(peer);
    if (conn == kInvalidSocket) return;
    TTCPThrd::Serve(conn, peer, OnReceive, 0, this);
  }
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
  // Datagrams that came during the wait and are still queued are answers
  // too; bounded, so that a flood cannot hold up the end.
  const auto until = std::chrono::steady_clock::now() + kTakeRemainingUdp;
  while (std::chrono::steady_clock::now() < until) {
    std::string data = sock.RecvDatagram(0, kInvalidSocket);
    if (sock.LastError != 0) break;  // nothing left, or the socket failed
    FillAddressSlots(report, sock, "UDP");
    report[kSlotData] = std::move(data);
    OnReceive(report);
    if (batch.Pending() >= kBatchFlushBytes) batch.Flush();
  }
}
