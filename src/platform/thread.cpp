// The thread class: start, stop request, silent errors, waiting end.
#include "thread.h"

namespace platform {

TThread::~TThread() { EndThread(); }

void TThread::Start() {
  if (started_) return;
  if (freeOnTerminate_) {
    // The runner may delete this object at once: mark it started first and
    // touch nothing once the thread exists.
    started_ = true;
    try {
      std::thread(&TThread::Runner, this).detach();
    } catch (...) {
      started_ = false;
      throw;
    }
    return;
  }
  thread_ = std::thread(&TThread::Runner, this);
  started_ = true;
}

void TThread::EndThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TThread::Runner(TThread* self) {
  // A stop requested before the first run skips the body entirely.
  if (!self->Terminated()) {
    try {
      self->Execute();
    } catch (...) {
      self->fatal_ = std::current_exception();
    }
  }
  if (self->freeOnTerminate_) delete self;
}

}  // namespace platform
