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
  // A stop requested before the first run skips the body entirely.
  if (!self->Terminated()) {
    try {
      self->Execute();
    } catch (...) {
      self->fatal_ = std::current_exception();
    }
  }
}

}  // namespace frame
