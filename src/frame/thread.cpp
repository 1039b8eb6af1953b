// The thread class: start, stop request, silent errors, waiting end.
#include "frame/thread.h"

#include <system_error>

#include "platform/os.h"

namespace frame {

TThread::~TThread() { EndThread(); }

void TThread::Start() {
  if (started_) return;
  if (int32_t rc = platform::os::StartThread(&TThread::Runner, this, thread_); rc != 0)
    throw std::system_error(rc, std::generic_category(), "thread");
  started_ = true;
}

void TThread::EndThread() {
  Terminate();
  platform::os::JoinThread(thread_);
}

void TThread::Runner(void* arg) {
  auto* self = static_cast<TThread*>(arg);
  // Signals are blocked from the thread's first step (os::StartThread).
  // The body runs even after a stop that came first: it may still have to
  // finish what is already under way (a service takes what was queued).
  try {
    self->Execute();
  } catch (...) {
    self->fatal_ = std::current_exception();
  }
}

}  // namespace frame
