// Receive services: background threads on the bind port that hand every
// arrival, as a receive report, to the application's receive handler.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "console/clock.h"
#include "frame/thread.h"
#include "sockets/sockets.h"

using frame::TThread;

// The nine slots of a receive report.
enum ReportSlot : size_t {
  kSlotStamp,
  kSlotRemoteIp,
  kSlotRemotePort,
  kSlotLocalIp,
  kSlotLocalPort,
  kSlotProtocol,
  kSlotError,
  kSlotData,
  kSlotUnused,
  kReportSlots
};
using ReceiveReport = std::array<std::string, kReportSlots>;

// Where a service listens when nobody set its port.
extern const char* const kTcpServiceDefaultPort;
extern const char* const kUdpServiceDefaultPort;

// "<- @ " and the local time, hours formatted as the locale asks.
std::string ArrivalStamp();
std::string FormatArrivalStamp(const platform::LocalClock& t, const platform::TimeFormat& tf);

// Where a service hands its arrivals; how they are shown is the sink's.
class TReportSink {
 public:
  TReportSink() = default;
  TReportSink(const TReportSink&) = delete;
  TReportSink& operator=(const TReportSink&) = delete;
  virtual ~TReportSink() = default;
  // One arrival. What it shows may be held until Flush() on the same
  // thread. An error it throws costs this report only.
  virtual void Received(const ReceiveReport& report) = 0;
  // The service has handed over what was queued and is about to wait (or
  // end): what this thread's reports left held is shown now.
  virtual void Flush() {}
  // Whether it reads the local address and port slots. A TCP service asks
  // the system for them once per connection, so a sink that never shows
  // them says no, and they stay empty.
  virtual bool NeedsLocalAddress() const { return true; }
  // Whether it reads the stamp slot. The first stamp reads the user's
  // locale, so a sink that never shows it says no, and it stays empty.
  virtual bool NeedsStamp() const { return true; }
};

// The services' hold on a sink. Copies share the binding, never the sink;
// Detach() cuts every copy off from the sink at once, waiting for calls in
// progress, so no call can reach a sink that is going away.
class ReceiveHandler {
 public:
  ReceiveHandler() = default;

  static ReceiveHandler Bind(TReportSink* sink);

  bool Assigned() const { return target_ != nullptr; }
  // Hands the report to the sink; does nothing if empty or detached.
  void operator()(const ReceiveReport& report) const;
  // The sink's Flush(), as above.
  void Flush() const;
  // The sink's NeedsLocalAddress() and NeedsStamp(); true if empty or
  // detached.
  bool NeedsLocalAddress() const;
  bool NeedsStamp() const;
  // Empties this copy only.
  void Clear() { target_.reset(); }
  // Ends the binding for all copies.
  void Detach();

 private:
  struct Target {
    // One service hands reports at a time: a plain lock, held only
    // against Detach().
    std::mutex Lock;
    TReportSink* Sink = nullptr;
    // Set first by Detach(): calls that start later keep off the lock, so a
    // stream of them cannot keep Detach() waiting.
    std::atomic<bool> Cut{false};
  };
  std::shared_ptr<Target> target_;
};

// Shared control of both services.
class TReceiveService : public TThread {
 public:
  ReceiveHandler OnReceive;
  bool Running = false;
  std::string ListenPort;

  // Before the start: the service's wake-up is this pair, which someone
  // else may signal too (an interrupt ends the service's wait as the stop
  // does), instead of one of its own.
  void ShareWake(TSocket readEnd, TSocket writeEnd) { Wake.Borrow(readEnd, writeEnd); }
  // Asks the thread to stop and wakes it; returns at once.
  void StopService();
  // Stops, wakes and waits for the thread, then drops the handler.
  void EndService();
  // Why the service could not bind or listen on its port (0: it could, or
  // it binds nothing, at port "0"). Set by StartService.
  int32_t ListenError() const { return BindError; }
  // Before the start: the service listens on IPv6 too, beside IPv4.
  bool ListenIpv6 = false;
  // Why it could not listen on IPv6 as well (0: it could, was not asked
  // to, or the system has no IPv6 at all).
  int32_t ListenError6() const { return BindError6; }

 protected:
  TReceiveService(ReceiveHandler onReceive, std::string listenPort);
  // Makes the wake-up and starts the thread, once the caller has bound the
  // port (or failed to: BindError), so that an answer that comes at once
  // is queued, not lost.
  void StartThread();

  // An IPv6 failure that is worth a word: the system has IPv6.
  void KeepError6(int32_t code);

  sockets::TWakeEvent Wake;
  int32_t BindError = 0;
  int32_t BindError6 = 0;
};

// Serves every connection on its own thread, without a thread per
// connection: each accepted connection is reported once with its first
// data (or after a second without any), then closed.
class TTCPService : public TReceiveService {
 public:
  explicit TTCPService(ReceiveHandler onReceive);
  ~TTCPService() override;

  // Binds and listens on ListenPort here, on the calling thread, then
  // starts the service thread. A failed bind or listen (ListenError) ends
  // the thread at once, and the run goes on.
  void StartService();

 protected:
  void Execute() override;

 private:
  // Binds and listens on one family; false, with the socket closed, if not.
  bool Open(sockets::TTCPBlockSocket& listener, int family);

  sockets::TTCPBlockSocket listener_;
  sockets::TTCPBlockSocket listener6_;
};

class TUDPService : public TReceiveService {
 public:
  explicit TUDPService(ReceiveHandler onReceive);
  ~TUDPService() override;

  // As TTCPService::StartService, for datagrams.
  void StartService();
  // Once the service has ended: answers the system dropped before the
  // service could take them (its receive buffer was full).
  uint32_t LostAnswers() const { return lost_; }
  // Once started: datagrams to the multicast group are taken too, joined
  // on the interface of source ("" for the system's choice). 0, or why
  // not.
  int32_t Join(const std::string& group, const std::string& source);

 protected:
  void Execute() override;

 private:
  sockets::TUDPBlockSocket sock_;
  sockets::TUDPBlockSocket sock6_;
  uint32_t lost_ = 0;
};
