// The thread class: start, stop request, silent errors, waiting end.
#include "frame/thread.h"

#include "platform/os.h"

namespace frame {

TThread::~TThread() { EndThread(); }

void TThread::Start() {
  if (started_) return;
  thread_ = std::thread(&TThread::Runner, this);
  started_ = true;
}

void TThread::EndThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TThread::Runner(TThread* self) {
  // Interrupts are the starting thread's to take (see os::HoldInterrupts):
  // held here, one call, rather than around the start, two.
  platform::os::HoldInterrupts(true);
  // The body runs even after a stop that came first: it may still have to
  // finish what is already under way (a service takes what was queued).
  try {
    self->Execute();
  } catch (...) {
    self->fatal_ = std::current_exception();
  }
}

}  // namespace frame
