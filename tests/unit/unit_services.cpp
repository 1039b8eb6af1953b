// The receive services on loopback: what each report carries, slot by slot,
// and how the services bind, fail to bind and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "console/output.h"
#include "loopback_peers.h"
#include "ports.h"
#include "receive_binding.h"
#include "sockets/sockets.h"
#include "stdout_capture.h"
#include "system_sockets.h"
#include "tool_limits.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Generous guards: these only catch hangs.
constexpr int kReportGuardMs = 5000;
constexpr int kStopGuardMs = 3000;

int MsSince(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Stores every report; the producers call it from their own threads.
class Collector {
 public:
  void Take(const ReceiveReport& r) {
    {
      std::lock_guard<std::mutex> g(lock_);
      reports_.push_back(r);
    }
    cv_.notify_all();
  }
  // Waits until n reports have come (or the guard passes); returns them all.
  std::vector<ReceiveReport> WaitFor(size_t n, int timeoutMs = kReportGuardMs) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return reports_.size() >= n; });
    return reports_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<ReceiveReport> reports_;
};

// The error code at the end of a bind-failure message, as its text.
std::string BindErrorText(const std::string& message) {
  size_t at = message.find_last_of(' ');
  if (at == std::string::npos) return "(no code in [" + message + "])";
  return sockets::SocketErrorText(std::atoi(message.c_str() + at + 1));
}

// Lets a test end the service thread and read the error it kept.
template <class Service>
class Probe : public Service {
 public:
  using Service::Service;
  std::exception_ptr Finish() {
    this->StopService();
    this->EndThread();
    return this->FatalException();
  }
  int32_t BindFailure() const { return this->BindError; }
};

std::string Message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

// A collector, a handler bound to it, and the handler cut off at the end, so
// that no late worker can reach a collector that is gone.
class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { Handler.Detach(); }
  Collector Reports;
  ReceiveHandler Handler = testing_support::BindOperation(&Reports, &Collector::Take);
};

// A sink that says which of the slots that cost something it reads.
class NeedsSink : public TReportSink {
 public:
  NeedsSink(bool local, bool stamp) : local_(local), stamp_(stamp) {}
  void Received(const ReceiveReport& r) override { Reports.Take(r); }
  bool NeedsLocalAddress() const override { return local_; }
  bool NeedsStamp() const override { return stamp_; }
  Collector Reports;

 private:
  bool local_;
  bool stamp_;
};

// Which sink a slot test hands its reports to.
struct SinkCase {
  const char* Sink;
  bool BoundOperation;  // the fixture's: an object's operation, which needs all
  bool Local;           // needs the local address
  bool Stamp;           // needs the stamp
};
const SinkCase kSinkCases[] = {{"bound operation", true, true, true},
                               {"local address, no stamp", false, true, false},
                               {"neither", false, false, false}};

// ---- UDP ---------------------------------------------------------------------

using UdpServiceTest = ServiceTest;

TEST_F(UdpServiceTest, DataReportSlots) {
  for (const SinkCase& c : kSinkCases) {
    SCOPED_TRACE(c.Sink);
    NeedsSink sink(c.Local, c.Stamp);
    ReceiveHandler handler = c.BoundOperation ? Handler : ReceiveHandler::Bind(&sink);
    const int port = FreePort();
    {
      TUDPService svc(handler);
      EXPECT_EQ(svc.ListenPort, "55010");
      EXPECT_FALSE(svc.Running);
      svc.ListenPort = std::to_string(port);
      svc.StartService();
      EXPECT_TRUE(svc.Running);

      const std::string data("Hi\0\r\n", 5);
      const int src = UdpSendTo(port, data);  // no pause: the bind is done
      auto r = (c.BoundOperation ? Reports : sink.Reports).WaitFor(1);
      ASSERT_EQ(r.size(), 1u);
      if (c.Stamp) {
        EXPECT_EQ(r[0][0].rfind("<- @ ", 0), 0u) << r[0][0];
      } else {
        EXPECT_EQ(r[0][0], "");
      }
      EXPECT_EQ(r[0][1], "127.0.0.1");
      EXPECT_EQ(r[0][2], std::to_string(src));
      // Known from the bind: filled for every sink.
      EXPECT_EQ(r[0][3], "0.0.0.0");
      EXPECT_EQ(r[0][4], std::to_string(port));
      EXPECT_EQ(r[0][5], "UDP");
      EXPECT_EQ(r[0][6], "");
      EXPECT_EQ(r[0][7], data);
      EXPECT_EQ(r[0][8], "");

      svc.StopService();
      EXPECT_FALSE(svc.Running);
    }
    if (!c.BoundOperation) handler.Detach();
  }
}

TEST_F(UdpServiceTest, DatagramsAreReportedOneEachInOrder) {
  const int port = FreePort();
  TUDPService svc(Handler);
  svc.ListenPort = std::to_string(port);
  svc.StartService();

  const std::vector<std::string> sent = {"one", "two", "three"};
  std::vector<int> sources;
  for (const auto& d : sent) sources.push_back(UdpSendTo(port, d));
  auto r = Reports.WaitFor(3);
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i][7], sent[i]);
    EXPECT_EQ(r[i][2], std::to_string(sources[i]));
  }
}

TEST_F(UdpServiceTest, EmptyDatagramIsOneDataReportAndServiceGoesOn) {
  const int port = FreePort();
  TUDPService svc(Handler);
  svc.ListenPort = std::to_string(port);
  svc.StartService();

  const int src = UdpSendTo(port, "");
  auto r = Reports.WaitFor(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][7], "");
  EXPECT_EQ(r[0][6], "");
  EXPECT_EQ(r[0][2], std::to_string(src));
  // Nothing more for it: no stream of error reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Reports.Count(), 1u);

  UdpSendTo(port, "next");
  r = Reports.WaitFor(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1][7], "next");
  EXPECT_EQ(r[1][6], "");
}

TEST_F(UdpServiceTest, BindOnATakenPortIsSilentAndDoesNotHold) {
  const int port = FreePort();
  const int holder = OccupyPort(false, port);
  ASSERT_GE(holder, 0);
  StdoutCapture out;
  auto start = Clock::now();
  {
    Probe<TUDPService> svc(Handler);
    svc.ListenPort = std::to_string(port);
    svc.StartService();
    EXPECT_TRUE(svc.Running);  // stays set after a failed bind
    UdpSendTo(port, "lost");
    // The code is the system's own number, which differs between systems.
    EXPECT_EQ(sockets::SocketErrorText(svc.BindFailure()), "Address already in use");
    // The thread ends with the failure, unless the stop came before it ran.
    const std::string message = Message(svc.Finish());
    if (!message.empty()) {
      EXPECT_EQ(message.rfind("UDP Bind failed with error code ", 0), 0u) << message;
      EXPECT_EQ(BindErrorText(message), "Address already in use") << message;
    }
  }
  EXPECT_LT(MsSince(start), kStopGuardMs);
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(Reports.Count(), 0u);
  ClosePeer(holder);
}

// ---- TCP ---------------------------------------------------------------------

using TcpServiceTest = ServiceTest;

TEST_F(TcpServiceTest, DataReportSlots) {
  for (const SinkCase& c : kSinkCases) {
    SCOPED_TRACE(c.Sink);
    NeedsSink sink(c.Local, c.Stamp);
    ReceiveHandler handler = c.BoundOperation ? Handler : ReceiveHandler::Bind(&sink);
    const int port = FreePort();
    {
      TTCPService svc(handler);
      EXPECT_EQ(svc.ListenPort, "55009");
      svc.ListenPort = std::to_string(port);
      svc.StartService();

      const int fd = TcpConnect(port);  // no pause: the listener is up
      ASSERT_GE(fd, 0);
      const std::string data("hel\0lo", 6);
      ASSERT_EQ(SendOnce(fd, data), 6);
      auto r = (c.BoundOperation ? Reports : sink.Reports).WaitFor(1);
      ASSERT_EQ(r.size(), 1u);
      if (c.Stamp) {
        EXPECT_EQ(r[0][0].rfind("<- @ ", 0), 0u) << r[0][0];
      } else {
        EXPECT_EQ(r[0][0], "");
      }
      EXPECT_EQ(r[0][1], "127.0.0.1");
      EXPECT_EQ(r[0][2], std::to_string(LocalPortOf(fd)));
      // The interface reached, not 0.0.0.0; nothing for a sink without use.
      EXPECT_EQ(r[0][3], c.Local ? "127.0.0.1" : "");
      EXPECT_EQ(r[0][4], c.Local ? std::to_string(port) : "");
      EXPECT_EQ(r[0][5], "TCP");
      EXPECT_EQ(r[0][6], "");
      EXPECT_EQ(r[0][7], data);
      EXPECT_EQ(r[0][8], "");
      // The worker closes its end after the report.
      EXPECT_TRUE(PeerClosed(fd, kReportGuardMs));
      ClosePeer(fd);
    }
    if (!c.BoundOperation) handler.Detach();
  }
}

TEST_F(TcpServiceTest, PeerThatClosesAtOnceIsAResetWithNoData) {
  const int port = FreePort();
  TTCPService svc(Handler);
  svc.ListenPort = std::to_string(port);
  svc.StartService();

  const int fd = TcpConnect(port);
  ASSERT_GE(fd, 0);
  ClosePeer(fd);
  auto r = Reports.WaitFor(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][6], "Connection reset by peer");
  EXPECT_EQ(r[0][7], "");
  EXPECT_EQ(r[0][5], "TCP");
}

// Data, a peer's close, data again, one after another on one service:
// each report carries its own data and error, nothing of the one before.
TEST_F(TcpServiceTest, EachReportHasOnlyItsOwnDataAndError) {
  const int port = FreePort();
  TTCPService svc(Handler);
  svc.ListenPort = std::to_string(port);
  svc.StartService();

  struct Step {
    const char* Data;  // nullptr: the peer closes without sending
    const char* Error;
  };
  const Step steps[] = {{"first", ""}, {nullptr, "Connection reset by peer"}, {"third", ""}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const int fd = TcpConnect(port);
    ASSERT_GE(fd, 0);
    if (steps[i].Data != nullptr) {
      ASSERT_EQ(SendOnce(fd, steps[i].Data), 5);
    }
    ClosePeer(fd);
    auto r = Reports.WaitFor(i + 1);
    ASSERT_EQ(r.size(), i + 1);
    EXPECT_EQ(r[i][kSlotData], steps[i].Data != nullptr ? steps[i].Data : "");
    EXPECT_EQ(r[i][kSlotError], steps[i].Error);
    EXPECT_EQ(r[i][kSlotProtocol], "TCP");
  }
}

TEST_F(TcpServiceTest, SilentPeerTimesOutAfterAboutASecond) {
  const int port = FreePort();
  TTCPService svc(Handler);
  svc.ListenPort = std::to_string(port);
  svc.StartService();

  auto start = Clock::now();
  const int fd = TcpConnect(port);
  ASSERT_GE(fd, 0);
  auto r = Reports.WaitFor(1);
  const int waited = MsSince(start);
  ClosePeer(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][6], "Connection timed out");
  EXPECT_EQ(r[0][7], "");
  EXPECT_GE(waited, 900);  // the worker waits its full second first
}

TEST_F(TcpServiceTest, BindOnATakenPortIsSilentAndDoesNotHold) {
  const int port = FreePort();
  const int holder = OccupyPort(true, port);
  ASSERT_GE(holder, 0);
  StdoutCapture out;
  auto start = Clock::now();
  {
    Probe<TTCPService> svc(Handler);
    svc.ListenPort = std::to_string(port);
    svc.StartService();
    EXPECT_TRUE(svc.Running);
    EXPECT_EQ(sockets::SocketErrorText(svc.BindFailure()), "Address already in use");
    // The thread ends with the failure, unless the stop came before it ran.
    const std::string message = Message(svc.Finish());
    if (!message.empty()) {
      EXPECT_EQ(message.rfind("TCP Bind failed with error code ", 0), 0u) << message;
      EXPECT_EQ(BindErrorText(message), "Address already in use") << message;
    }
  }
  EXPECT_LT(MsSince(start), kStopGuardMs);
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(Reports.Count(), 0u);
  ClosePeer(holder);
}

TEST_F(TcpServiceTest, WorkerStillRunningAfterShutdownNeverCallsTheHandler) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  struct Counter {
    std::shared_ptr<std::atomic<int>> Calls;
    void Take(const ReceiveReport&) { ++*Calls; }
  };
  auto owner = std::make_unique<Counter>(Counter{calls});
  ReceiveHandler handler = testing_support::BindOperation(owner.get(), &Counter::Take);
  const int port = FreePort();
  int fd = -1;
  {
    TTCPService svc(handler);
    svc.ListenPort = std::to_string(port);
    svc.StartService();
    fd = TcpConnect(port);  // silent: its worker waits a second
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  handler.Detach();
  owner.reset();  // the object is gone before the worker's time-out
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(*calls, 0);
  ClosePeer(fd);
}

// ---- both services -------------------------------------------------------------

// Sockets that one wake-up holds (it is a socket on some systems).
int WakeUpSockets() {
  const int before = OpenSockets();
  sockets::TWakeEvent wake;
  (void)wake.Open();
  return OpenSockets() - before;
}

template <class Service>
void ExpectPortZeroBindsNothing(ReceiveHandler handler, Collector& reports) {
  struct Case {
    std::string Port;
    int NewSockets;
  };
  // A real port as the control: the count does see a bound socket. A
  // started service also holds its wake-up.
  const int wakeUp = WakeUpSockets();
  const std::vector<Case> cases = {{"0", wakeUp}, {std::to_string(FreePort()), wakeUp + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ListenPort " + c.Port);
    auto start = Clock::now();
    {
      Service svc(handler);
      const int before = OpenSockets();
      svc.ListenPort = c.Port;
      svc.StartService();
      EXPECT_EQ(OpenSockets() - before, c.NewSockets);
      EXPECT_TRUE(svc.Running);
      svc.StopService();
    }
    EXPECT_LT(MsSince(start), kStopGuardMs);
  }
  EXPECT_EQ(reports.Count(), 0u);
}

TEST_F(UdpServiceTest, ListenPortZeroBindsNothingAndStillStops) {
  ExpectPortZeroBindsNothing<TUDPService>(Handler, Reports);
}

TEST_F(TcpServiceTest, ListenPortZeroBindsNothingAndStillStops) {
  ExpectPortZeroBindsNothing<TTCPService>(Handler, Reports);
}

// A service makes its wake-up only when it starts: one that never starts
// holds nothing.
TEST_F(ServiceTest, NeverStartedServicesEndWithoutRunning) {
  auto start = Clock::now();
  const int before = OpenSockets();
  {
    TTCPService tcp(Handler);
    TUDPService udp(Handler);
    EXPECT_EQ(OpenSockets(), before);
  }
  EXPECT_EQ(OpenSockets(), before);
  EXPECT_LT(MsSince(start), kStopGuardMs);
  EXPECT_EQ(Reports.Count(), 0u);
}

// A service takes what was queued at its stop in its body, after its loop:
// a stop that comes before the thread first runs (a short wait on a busy
// machine) must still find the body run, once.
TEST(ServiceThread, BodyRunsOnceAlsoWhenStoppedBeforeItStarted) {
  class Body : public frame::TThread {
   public:
    ~Body() override { EndThread(); }
    void Join() { EndThread(); }
    std::atomic<int> Runs{0};
    std::atomic<bool> StoppedAtStart{false};

   protected:
    void Execute() override {
      StoppedAtStart = Terminated();
      ++Runs;
    }
  };
  Body body;
  body.Terminate();
  body.Start();
  body.Join();
  EXPECT_EQ(body.Runs, 1);
  EXPECT_TRUE(body.StoppedAtStart);
}

// The first threads run on stacks of the program's own, later ones on the
// system's. Threads alive at once must never share a stack, and a stack is
// free again once its thread is joined: each thread fills a frame with its
// own mark, waits until all are running, and finds its mark intact.
TEST(ServiceThread, ThreadsAliveAtOnceNeverShareAStack) {
  constexpr int kThreads = limits::kOwnThreadStacks + 2;
  class Marker : public frame::TThread {
   public:
    Marker(unsigned char mark, std::atomic<int>& running) : mark_(mark), running_(running) {}
    ~Marker() override { EndThread(); }
    void Join() { EndThread(); }
    std::atomic<bool> Intact{false};

   protected:
    void Execute() override {
      volatile unsigned char frame[16384];
      for (auto& b : frame) b = mark_;
      ++running_;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running_.load() < kThreads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool intact = true;
      for (auto& b : frame) intact = intact && b == mark_;
      Intact = intact;
    }

   private:
    unsigned char mark_;
    std::atomic<int>& running_;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> running{0};
    std::vector<std::unique_ptr<Marker>> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.push_back(std::make_unique<Marker>(static_cast<unsigned char>(i + 1), running));
    for (auto& t : threads) t->Start();
    for (auto& t : threads) t->Join();
    EXPECT_EQ(running.load(), kThreads);
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(threads[i]->Intact) << "thread " << i;
  }
}

// A sink that fails costs the report it failed on, and nothing more: both
// services go on and hand over the next arrival.
class FailOnce : public TReportSink {
 public:
  void Received(const ReceiveReport& r) override {
    if (!failed_.exchange(true)) throw std::runtime_error("sink failed");
    Reports.Take(r);
  }
  Collector Reports;

 private:
  std::atomic<bool> failed_{false};
};

template <class Service>
void ExpectFailingSinkCostsOneReport(bool udp) {
  FailOnce sink;
  ReceiveHandler handler = ReceiveHandler::Bind(&sink);
  const int port = FreePort();
  {
    Service svc(handler);
    svc.ListenPort = std::to_string(port);
    svc.StartService();
    for (const char* data : {"one", "two"}) {
      if (udp) {
        UdpSendTo(port, data);
      } else {
        const int fd = TcpConnect(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(SendOnce(fd, data), 3);
        EXPECT_TRUE(PeerClosed(fd, kReportGuardMs));  // reported, or failed
        ClosePeer(fd);
      }
    }
    auto r = sink.Reports.WaitFor(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][kSlotData], "two");
    svc.StopService();
  }
  handler.Detach();
}

TEST(FailingSink, CostsTheTcpServiceOneReport) {
  ExpectFailingSinkCostsOneReport<TTCPService>(false);
}

TEST(FailingSink, CostsTheUdpServiceOneReport) {
  ExpectFailingSinkCostsOneReport<TUDPService>(true);
}

}  // namespace
