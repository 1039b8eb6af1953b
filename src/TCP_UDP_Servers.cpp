// Receive report, receive handler and the TCP and UDP receive services.
#include "TCP_UDP_Servers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "frame/exception.h"
#include "tool_limits.h"

using frame::Exception;
using sockets::TTCPBlockSocket;
using sockets::TUDPBlockSocket;

const char* const kTcpServiceDefaultPort = "55009";
const char* const kUdpServiceDefaultPort = "55010";

namespace {

using Clock = std::chrono::steady_clock;
using limits::kLongestServiceWaitMs;
using std::chrono::milliseconds;

// Hands one report over; a sink that fails loses that report only, and the
// service goes on.
void Hand(const ReceiveHandler& onReceive, const ReceiveReport& report) {
  try {
    onReceive(report);
  } catch (...) {
  }
}

// What the sink holds is shown before the service waits; a failure there
// costs only what it held.
void FlushHeld(const ReceiveHandler& onReceive) {
  try {
    onReceive.Flush();
  } catch (...) {
  }
}

}  // namespace

// ---- receive report ----------------------------------------------------------

std::string FormatArrivalStamp(const platform::LocalClock& t, const platform::TimeFormat& tf) {
  char buf[32];
  (void)std::snprintf(buf, sizeof(buf), tf.LeadingZeroHour ? "%02d" : "%d", t.Hour);
  std::string s = "<- @ ";
  s += buf;
  (void)std::snprintf(buf, sizeof(buf), "%c%02d%c%02d", tf.Separator, t.Minute, tf.Separator,
                      t.Second);
  s += buf;
  return s;
}

std::string ArrivalStamp() {
  // Formatted once a second by each thread that stamps: a burst stamps many
  // arrivals within one second, and no lock is shared between threads.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = FormatArrivalStamp(console::LocalTimeNow(), console::LocaleTimeFormat());
    second = now;
  }
  return text;
}

namespace {

// Stamp (if asked for) and sender: what changes from one arrival to the
// next.
void FillArrivalSlots(ReceiveReport& report, const sockaddr_storage& from, bool stamp) {
  if (stamp) report[kSlotStamp] = ArrivalStamp();
  report[kSlotRemoteIp] = sockets::AddressText(from);
  report[kSlotRemotePort] = std::to_string(sockets::AddressPort(from));
}

void FillLocalSlots(ReceiveReport& report, const sockaddr_storage& local) {
  report[kSlotLocalIp] = sockets::AddressText(local);
  report[kSlotLocalPort] = std::to_string(sockets::AddressPort(local));
}

}  // namespace

ReceiveHandler ReceiveHandler::Bind(TReportSink* sink) {
  ReceiveHandler h;
  h.target_ = std::make_shared<Target>();
  h.target_->Sink = sink;
  return h;
}

void ReceiveHandler::operator()(const ReceiveReport& report) const {
  if (!target_ || target_->Cut.load()) return;
  std::lock_guard<std::mutex> guard(target_->Lock);
  if (target_->Sink != nullptr) target_->Sink->Received(report);
}

void ReceiveHandler::Flush() const {
  if (!target_ || target_->Cut.load()) return;
  std::lock_guard<std::mutex> guard(target_->Lock);
  if (target_->Sink != nullptr) target_->Sink->Flush();
}

bool ReceiveHandler::NeedsLocalAddress() const {
  if (!target_ || target_->Cut.load()) return true;
  std::lock_guard<std::mutex> guard(target_->Lock);
  return target_->Sink == nullptr || target_->Sink->NeedsLocalAddress();
}

bool ReceiveHandler::NeedsStamp() const {
  if (!target_ || target_->Cut.load()) return true;
  std::lock_guard<std::mutex> guard(target_->Lock);
  return target_->Sink == nullptr || target_->Sink->NeedsStamp();
}

void ReceiveHandler::Detach() {
  if (!target_) return;
  target_->Cut.store(true);
  std::lock_guard<std::mutex> guard(target_->Lock);
  target_->Sink = nullptr;
}

// ---- service control -----------------------------------------------------------

TReceiveService::TReceiveService(ReceiveHandler onReceive, std::string listenPort)
    : OnReceive(std::move(onReceive)), ListenPort(std::move(listenPort)) {}

void TReceiveService::StartThread() {
  (void)Wake.Open();  // without one, a stop waits for the pass to end
  Start();
  Running = true;
}

void TReceiveService::KeepError6(int32_t code) {
  if (!sockets::IsFamilyMissing(code)) BindError6 = code;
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

TTCPService::~TTCPService() {
  EndService();
  // The thread never ran: no close sequence either.
  listener_.CloseSocket();
  listener6_.CloseSocket();
}

void TTCPService::StartService() {
  if (Open(listener_, AF_INET)) {
    if (ListenIpv6 && !Open(listener6_, AF_INET6)) KeepError6(listener6_.LastError);
  } else {
    BindError = listener_.LastError;
  }
  StartThread();
}

bool TTCPService::Open(TTCPBlockSocket& listener, int family) {
  // Non-blocking from the start: the server takes the queue until it is
  // empty, and Accept never waits.
  listener.BindWildcard(family, ListenPort, SOCK_STREAM, IPPROTO_TCP, true);
  if (listener.LastError == 0 && listener.HasSocket()) {
    // Linger on with 0 s, on purpose: accepted connections inherit it and
    // end with a reset, so a run leaves no TIME_WAIT behind on the port.
    listener.SetLinger(true, 0);
    // A listen can fail after the bind went through (another run took the
    // port in between): the socket then could only fail every accept.
    listener.Listen();
  }
  if (listener.LastError == 0) return true;
  listener.CloseSocket();
  return false;
}

namespace {

// One accepted connection: first waiting for its data, then, once reported,
// in the pause of its close sequence.
struct Connection {
  TTCPBlockSocket Sock;
  Clock::time_point Due;  // end of the wait for data, or of the pause
  bool Closing = false;
};

// Milliseconds from now until t, rounded up; 0 once t has passed.
int MsUntil(Clock::time_point now, Clock::time_point t) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(t - now).count();
  return ms > kLongestServiceWaitMs ? kLongestServiceWaitMs : static_cast<int>(ms);
}

// The TCP service's work on its thread: one wait for the listener, the
// wake-up and every open connection, then whatever became due.
class TcpServer {
 public:
  TcpServer(TTCPBlockSocket& listener, TTCPBlockSocket& listener6, const ReceiveHandler& onReceive,
            TSocket wake, const TThread& owner)
      : listeners_{&listener, &listener6},
        onReceive_(onReceive),
        wake_(wake),
        owner_(owner),
        needsLocal_(onReceive.NeedsLocalAddress()),
        needsStamp_(onReceive.NeedsStamp()) {
    report_[kSlotProtocol] = "TCP";
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Until the stop.
  void Run();
  // At the stop: what already came is reported, the rest closed at once.
  void TakeRemaining();
  // Up to queued connections waiting at listener, each reported if its
  // data came with it.
  void TakeQueued(TTCPBlockSocket& listener, int queued);
  // Closes the connections still silent at the stop.
  void CloseSilent() {
    for (const auto& c : conns_) c->Sock.CloseSocket();
    conns_.clear();
  }

 private:
  // Moves c on, by what the wait found on it: readable false, nothing to
  // read; ended, the peer had shut down its side. True once it is closed.
  bool Advance(Connection& c, Clock::time_point now, bool readable, bool ended);
  // Reads what sock has now into the report's data slot.
  void Take(TTCPBlockSocket& sock) { (void)sock.Receive(report_[kSlotData]); }
  // The report of sock, with the data taken last.
  void Report(TTCPBlockSocket& sock);
  void AcceptQueued(TTCPBlockSocket& listener);
  void ClosedOne() { acceptFrom_ = Clock::time_point{}; }

  // IPv4, then IPv6; either may have no socket.
  std::array<TTCPBlockSocket*, 2> listeners_;
  const ReceiveHandler& onReceive_;
  TSocket wake_;
  const TThread& owner_;
  // Asked once: the sink does not change.
  const bool needsLocal_;
  const bool needsStamp_;
  // One record for every report, each slot set anew: its strings keep
  // their room from one report to the next.
  ReceiveReport report_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<platform::TWatch> watch_;
  Clock::time_point acceptFrom_{};          // accepting pauses until then
  std::array<bool, 2> queueEmptyAtStop_{};  // per listener
};

void TcpServer::Run() {
  // With no connection open, the set is the wake-up and the listeners, on
  // the stack: a run that gets no answer allocates nothing on this thread.
  constexpr size_t kNone = SIZE_MAX;
  std::array<platform::TWatch, 3> few;
  while (!owner_.Terminated()) {
    Clock::time_point now = Clock::now();
    int timeout = kLongestServiceWaitMs;
    platform::TWatch* watch = few.data();
    if (!conns_.empty()) {
      watch_.resize(few.size() + conns_.size());
      watch = watch_.data();
    }
    size_t count = 0;
    if (wake_ != kInvalidSocket) watch[count++] = {wake_, false};
    const bool woken = count > 0;
    std::array<size_t, 2> listenerAt{kNone, kNone};
    for (size_t k = 0; k < listeners_.size(); ++k) {
      if (!listeners_[k]->HasSocket()) continue;
      if (now >= acceptFrom_) {
        listenerAt[k] = count;
        watch[count++] = {listeners_[k]->Handle, false};
      } else {
        timeout = std::min(timeout, MsUntil(now, acceptFrom_));
      }
    }
    const size_t first = count;
    for (const auto& c : conns_) {
      watch[count++] = {c->Sock.Handle, false};
      timeout = std::min(timeout, MsUntil(now, c->Due));
    }
    FlushHeld(onReceive_);
    const bool told = sockets::WaitAnyReadable(watch, count, timeout);
    if (woken && watch[0].Ready) {
      // The stop's own wake-up looked at the listeners too: with nothing
      // queued then, the end has no queue to take.
      for (size_t k = 0; k < listeners_.size(); ++k)
        queueEmptyAtStop_[k] = told && listenerAt[k] != kNone && !watch[listenerAt[k]].Ready;
      return;
    }
    if (owner_.Terminated()) return;
    now = Clock::now();
    // Open connections first: they came before anything still queued.
    size_t kept = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      Connection& c = *conns_[i];
      const platform::TWatch& seen = watch[first + i];
      if ((seen.Ready || now >= c.Due) && Advance(c, now, seen.Ready || !told, seen.Ended)) {
        ClosedOne();
        continue;
      }
      if (kept != i) conns_[kept] = std::move(conns_[i]);
      ++kept;
    }
    conns_.resize(kept);
    for (size_t k = 0; k < listeners_.size(); ++k)
      if (listenerAt[k] != kNone && watch[listenerAt[k]].Ready) AcceptQueued(*listeners_[k]);
    if (conns_.size() > limits::kConnectionsPerGapMs) {
      FlushHeld(onReceive_);
      int gap = static_cast<int>(conns_.size() / limits::kConnectionsPerGapMs);
      (void)sockets::WaitReadable(kInvalidSocket, wake_, std::min(gap, limits::kMaxPassGapMs));
    }
  }
}

bool TcpServer::Advance(Connection& c, Clock::time_point now, bool readable, bool ended) {
  if (c.Closing) {
    c.Sock.FinishClose(readable);
    return true;
  }
  Take(c.Sock);
  // Readiness without data or close (or a spurious one): wait on.
  if (c.Sock.LastError == sockets::TimedOutCode() && now < c.Due) return false;
  // A peer that had ended its side before this read, which took less than
  // it could: everything it sent is read, and nothing more can come.
  const bool readToEnd =
      ended && c.Sock.LastError == 0 && report_[kSlotData].size() < limits::kMaxTransfer;
  Report(c.Sock);
  if (c.Sock.BeginClose()) {
    if (readToEnd) {
      // The pause ends at once for a peer that has closed, and there is
      // nothing to discard.
      c.Sock.FinishClose(false);
      return true;
    }
    c.Closing = true;
    c.Due = now + milliseconds(limits::kClosePauseMs);
    return false;
  }
  c.Sock.FinishClose();
  return true;
}

void TcpServer::Report(TTCPBlockSocket& sock) {
  FillArrivalSlots(report_, sock.RemoteSin, needsStamp_);
  if (needsLocal_) {
    sock.RefreshLocal();  // the address the peer reached, of any interface
    FillLocalSlots(report_, sock.LocalSin);
  }
  if (sock.LastError != 0)
    report_[kSlotError] = sockets::SocketErrorText(sock.LastError);
  else
    report_[kSlotError].clear();
  Hand(onReceive_, report_);
}

void TcpServer::AcceptQueued(TTCPBlockSocket& listener) {
  // One pass takes the whole queue (up to a bound): in a storm of
  // connections, one per pass would leave the rest waiting, to be reset at
  // the end.
  for (int i = 0; i < limits::kAcceptsPerPass && !owner_.Terminated(); ++i) {
    std::unique_ptr<Connection> c;
    try {
      c = std::make_unique<Connection>();
    } catch (const std::bad_alloc&) {
      acceptFrom_ = Clock::now() + milliseconds(limits::kOutOfResourcesPauseMs);
      return;
    }
    sockaddr_storage peer{};
    TSocket handle = listener.Accept(peer);
    if (handle == kInvalidSocket) {
      // The queue is empty (the listener does not block), or out of
      // descriptors: then the connection stays queued until one of ours
      // closes, instead of spinning on it.
      if (sockets::IsOutOfResources(listener.LastError))
        acceptFrom_ = Clock::now() + milliseconds(limits::kOutOfResourcesPauseMs);
      return;
    }
    c->Sock.Adopt(handle, peer);
    // Read once the next wait finds it readable, with the others: that wait
    // also tells whether the peer has ended its side, and a connection
    // whose data has not come yet costs no read.
    c->Due = Clock::now() + milliseconds(limits::kFirstDataWaitMs);
    conns_.push_back(std::move(c));
  }
}

void TcpServer::TakeRemaining() {
  // What is queued now came before the stop: counted first, as the queue
  // may still grow meanwhile. Taken in order, so the first ones are those.
  std::array<int, 2> queued{};
  for (size_t k = 0; k < listeners_.size(); ++k) {
    TTCPBlockSocket& l = *listeners_[k];
    queued[k] = l.HasSocket() && !queueEmptyAtStop_[k] ? l.QueuedConnections() : 0;
    if (queued[k] < 0) queued[k] = limits::kMaxRemainingConnections;
  }
  // Open connections whose data (or close) is there now are reported; the
  // others' time is not up, and they give no report. One wait tells which
  // to read; if it fails, every one is read (a receive finds out as well).
  watch_.clear();
  for (const auto& c : conns_) watch_.push_back({c->Sock.Handle, false});
  const bool told = !watch_.empty() && sockets::WaitAnyReadable(watch_.data(), watch_.size(), 0);
  size_t silent = 0;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Connection& c = *conns_[i];
    if (!c.Closing) {
      bool spoke = !told || watch_[i].Ready;
      if (spoke) {
        Take(c.Sock);
        spoke = c.Sock.LastError != sockets::TimedOutCode();
      }
      if (!spoke) {
        if (silent != i) conns_[silent] = std::move(conns_[i]);
        ++silent;
        continue;
      }
      Report(c.Sock);
    }
    c.Sock.CloseSocket();  // the process ends: no pause
  }
  conns_.resize(silent);
  // Queued connections whose data came with them are reported too.
  for (size_t k = 0; k < listeners_.size(); ++k) TakeQueued(*listeners_[k], queued[k]);
  // Closing the silent ones costs more than the rest of the end: they wait
  // until the listeners are closed, so that connections still pouring in
  // are refused meanwhile, instead of taken. A listener has nothing to shut
  // down or drain.
  for (TTCPBlockSocket* l : listeners_) l->CloseSocket();
  FlushHeld(onReceive_);  // written while the rest closes
  CloseSilent();
}

void TcpServer::TakeQueued(TTCPBlockSocket& listener, int queued) {
  for (int i = 0; i < queued; ++i) {
    sockaddr_storage peer{};
    TSocket handle = listener.Accept(peer);
    if (handle == kInvalidSocket) {
      const int32_t code = listener.LastError;
      if (code == sockets::TimedOutCode()) break;  // none left
      if (sockets::IsOutOfResources(code)) {
        if (conns_.empty()) break;  // none to be had
        CloseSilent();              // their descriptors are needed now
        --i;
      }
      // Any other failure is that of one connection (reset in the queue).
      continue;
    }
    TTCPBlockSocket sock;
    sock.Adopt(handle, peer);
    Take(sock);
    if (sock.LastError != sockets::TimedOutCode()) Report(sock);
    sock.CloseSocket();
  }
}

}  // namespace

void TTCPService::Execute() {
  if (BindError != 0)
    throw Exception("TCP Bind failed with error code " + std::to_string(BindError));
  TcpServer server(listener_, listener6_, OnReceive, Wake.Fd(), *this);
  server.Run();
  server.TakeRemaining();
}

// ---- UDP receive service ---------------------------------------------------------

TUDPService::TUDPService(ReceiveHandler onReceive)
    : TReceiveService(std::move(onReceive), kUdpServiceDefaultPort) {}

TUDPService::~TUDPService() { EndService(); }

void TUDPService::StartService() {
  const auto open = [this](TUDPBlockSocket& sock, int family) {
    sock.BindWildcard(family, ListenPort, SOCK_DGRAM, IPPROTO_UDP);
    if (sock.LastError != 0) {
      sock.CloseSocket();
      return false;
    }
    sock.SetReceiveBuffer(limits::kUdpReceiveBuffer);
    return true;
  };
  if (!open(sock_, AF_INET))
    BindError = sock_.LastError;
  else if (ListenIpv6 && !open(sock6_, AF_INET6))
    KeepError6(sock6_.LastError);
  StartThread();
}

int32_t TUDPService::Join(const std::string& group, const std::string& source) {
  // The socket of the group's family; an IPv6 group without one is
  // refused for the family it lacks.
  const bool v6 = group.find(':') != std::string::npos;
  const TUDPBlockSocket& sock = v6 ? sock6_ : sock_;
  if (!sock.HasSocket()) return platform::wsa::kAddressFamilyNotSupported;
  return sockets::JoinGroup(sock.Handle, group, source);
}

void TUDPService::Execute() {
  if (BindError != 0)
    throw Exception("UDP Bind failed with error code " + std::to_string(BindError));
  using Datagram = TUDPBlockSocket::TDatagram;
  // One record for the thread's life, on purpose: an error report keeps
  // the data of the last datagram, a data report the last error text. The
  // local address changes only with the socket (IPv4 or IPv6).
  ReceiveReport report;
  report[kSlotProtocol] = "UDP";
  const bool stamp = OnReceive.NeedsStamp();
  std::array<Datagram, limits::kMaxDatagramsPerTake> taken;
  const int32_t timedOut = sockets::TimedOutCode();
  // The sockets bound: IPv4 first, then IPv6 where it is listened on.
  std::array<TUDPBlockSocket*, 2> socks{};
  size_t count = 0;
  if (sock_.HasSocket() || !sock6_.HasSocket()) socks[count++] = &sock_;
  if (sock6_.HasSocket()) socks[count++] = &sock6_;
  const TUDPBlockSocket* local = nullptr;
  auto reportEach = [&](const TUDPBlockSocket& sock, size_t n) {
    if (local != &sock) {
      FillLocalSlots(report, sock.LocalSin);
      local = &sock;
    }
    for (size_t i = 0; i < n; ++i) {
      FillArrivalSlots(report, taken[i].From, stamp);
      report[kSlotData].assign(taken[i].Data);
      Hand(OnReceive, report);
    }
  };
  // Everything queued at sock, a batch at a time, until none is left.
  auto takeQueued = [&](TUDPBlockSocket& sock) {
    while (!Terminated()) {
      const size_t n = sock.RecvQueued(taken.data(), taken.size());
      if (n > 0) {
        reportEach(sock, n);
        // Fewer than asked for: the queue was empty, and the wait tells at
        // once if more came meanwhile.
        if (n < taken.size()) break;
        continue;
      }
      const int32_t code = sock.LastError;
      if (code == timedOut) break;
      if (local != &sock) {
        FillLocalSlots(report, sock.LocalSin);
        local = &sock;
      }
      FillArrivalSlots(report, sock.RemoteSin, stamp);
      report[kSlotError] = sockets::SocketErrorText(code);
      Hand(OnReceive, report);
      // Pause only after a failure, so a failing socket cannot spin while a
      // burst of datagrams is taken without delay.
      FlushHeld(OnReceive);
      console::SleepMs(limits::kReceiveFailurePauseMs);
      break;
    }
  };
  // Whether datagrams may still be queued at the stop: not if the stop's
  // own wake-up found the sockets empty (the wait ended before the stop).
  bool mayBeQueued = true;
  while (!Terminated()) {
    FlushHeld(OnReceive);
    bool woken = false;
    std::array<bool, 2> readable{};
    if (count == 1) {
      readable[0] =
          sockets::WaitReadable(socks[0]->Handle, Wake.Fd(), kLongestServiceWaitMs, &woken) == 1;
    } else {
      std::array<platform::TWatch, 3> watch;
      size_t n = 0;
      for (size_t k = 0; k < count; ++k) watch[n++].Handle = socks[k]->Handle;
      if (Wake.Fd() != kInvalidSocket) watch[n++].Handle = Wake.Fd();
      const bool told = sockets::WaitAnyReadable(watch.data(), n, kLongestServiceWaitMs);
      for (size_t k = 0; k < count; ++k) readable[k] = watch[k].Ready || !told;
      woken = n > count && watch[count].Ready;
    }
    mayBeQueued = readable[0] || readable[1] || !woken;
    // Woken without a stop (an interrupt, on a shared wake-up): receiving
    // ends as at a stop.
    if (woken) break;
    for (size_t k = 0; k < count; ++k)
      if (readable[k]) takeQueued(*socks[k]);
  }
  // Datagrams that came during the wait and are still queued are answers
  // too. Taken whole, however long that takes on a busy machine: no sender
  // reaches the socket any more, so a flood cannot hold up the end, and
  // the queue holds no more than the receive buffer. Where the system
  // cannot shut senders out, the take is bounded in time instead.
  if (mayBeQueued) {
    for (size_t k = 0; k < count; ++k) {
      TUDPBlockSocket& sock = *socks[k];
      const bool shut = sock.RefuseNewSenders();
      const auto until = Clock::now() + milliseconds(limits::kTakeRemainingUdpMs);
      for (size_t i = 0; i < limits::kMaxRemainingUdpTakes; ++i) {
        if (!shut && Clock::now() >= until) break;
        const size_t n = sock.RecvQueued(taken.data(), taken.size());
        if (n == 0) break;  // nothing left, or the socket failed
        reportEach(sock, n);
      }
    }
  }
  FlushHeld(OnReceive);
  for (size_t k = 0; k < count; ++k) {
    lost_ += socks[k]->ReceiveDrops();
    socks[k]->CloseSocket();
  }
}
