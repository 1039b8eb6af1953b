// Receive services: background threads on the bind port that hand every
// arrival, as a receive report, to the application's receive handler.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/platform.h"
#include "platform/thread.h"

using platform::TThread;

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

// Fills the stamp, address and protocol slots of report from sock.
void FillAddressSlots(ReceiveReport& report, const platform::TBlockSocket& sock,
                      const char* protocol);

// "<- @ " and the local time, hours formatted as the locale asks.
std::string ArrivalStamp();
std::string FormatArrivalStamp(const platform::LocalClock& t,
                               const platform::TimeFormat& tf);

// Object-bound callback taking a report. Copies share the binding, never the
// object; Detach() cuts every copy off from the object at once, waiting for
// calls in progress, so no call can reach an object that is going away.
class ReceiveHandler {
 public:
  ReceiveHandler() = default;

  template <class T>
  static ReceiveHandler Bind(T* object, void (T::*op)(const ReceiveReport&)) {
    ReceiveHandler h;
    h.target_ = std::make_shared<Target>();
    h.target_->Fn = [object, op](const ReceiveReport& r) { (object->*op)(r); };
    return h;
  }

  bool Assigned() const { return target_ != nullptr; }
  // Calls the bound operation; does nothing if empty or detached.
  void operator()(const ReceiveReport& report) const;
  // Empties this copy only.
  void Clear() { target_.reset(); }
  // Ends the binding for all copies.
  void Detach();

 private:
  struct Target {
    std::shared_mutex Lock;
    std::function<void(const ReceiveReport&)> Fn;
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

  // Asks the thread to stop and wakes it; returns at once.
  void StopService();

 protected:
  TReceiveService(ReceiveHandler onReceive, std::string listenPort);
  // Makes the wake-up and starts the thread, once the caller has bound the
  // port (or failed to: BindError), so that an answer that comes at once
  // is queued, not lost.
  void StartThread();
  // Stops, wakes and waits for the thread, then drops the handler.
  void EndService();

  platform::TWakeEvent Wake;
  int32_t BindError = 0;
};

// Serves every connection on its own thread, without a thread per
// connection: each accepted connection is reported once with its first
// data (or after a second without any), then closed.
class TTCPService : public TReceiveService {
 public:
  explicit TTCPService(ReceiveHandler onReceive);
  ~TTCPService() override;

  // Binds and listens on ListenPort here, on the calling thread, then
  // starts the service thread. A failed bind is silent: the thread ends at
  // once and the run goes on.
  void StartService();

 protected:
  void Execute() override;

 private:
  platform::TTCPBlockSocket listener_;
};

class TUDPService : public TReceiveService {
 public:
  explicit TUDPService(ReceiveHandler onReceive);
  ~TUDPService() override;

  // As TTCPService::StartService, for datagrams.
  void StartService();

 protected:
  void Execute() override;

 private:
  platform::TUDPBlockSocket sock_;
};
