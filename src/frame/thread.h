// A small thread class: created suspended or running, a stop request that
// the body polls, errors of the body kept silently, destruction that waits.
#pragma once

#include <atomic>
#include <exception>

#include "platform/os_types.h"

namespace frame {

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts a suspended thread; no effect on one that already runs. Throws
  // std::system_error when the system cannot create the thread.
  void Start();
  // Sets the stop request; the body sees it at its next check. A started
  // thread runs its body once in any case, also when the stop came first.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // The error that escaped the body, if any; never printed.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  TThread() = default;

  virtual void Execute() = 0;

  // Ends the thread for destruction: sets the stop request and waits until
  // the body has returned. Derived destructors call this first, while their
  // members are still alive; a thread that never started just stays unrun.
  void EndThread();

 private:
  static void Runner(void* arg);

  std::atomic<bool> terminated_{false};
  bool started_ = false;
  platform::TThreadHandle thread_;
  std::exception_ptr fatal_;
};

}  // namespace frame
