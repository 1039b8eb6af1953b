// Process start-up and console output: the one output lock, whole-line
// writes, per-thread batches.
#include <mutex>

#include "os.h"
#include "platform.h"

namespace platform {

namespace {

std::recursive_mutex& OutputLock() {
  // Never destroyed: detached workers may still print while the process exits.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// The open batch of this thread, if any.
thread_local std::string* t_batch = nullptr;

// One write of text, whole, under the output lock.
void WriteLocked(std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(OutputLock());
  os::WriteStdout(text.data(), text.size());
}

}  // namespace

void ReadLocaleAtStartup();  // clock.cpp

bool Startup() {
  if (!os::Startup()) return false;
  ReadLocaleAtStartup();
  return true;
}

const char* TargetOSName() { return os::TargetName(); }

TOutputBatch::TOutputBatch() { t_batch = &text_; }

TOutputBatch::~TOutputBatch() {
  Flush();
  t_batch = nullptr;
}

void TOutputBatch::Flush() {
  if (text_.empty()) return;
  WriteLocked(text_);
  text_.clear();  // keeps the capacity for the next batch
}

void WriteOut(std::string_view text) {
  if (t_batch != nullptr) {
    t_batch->append(text);
    return;
  }
  WriteLocked(text);
}

void WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kLineEnd.size());
  line.append(text);
  line.append(kLineEnd);
  WriteOut(line);
}

TOutputHold::TOutputHold() { OutputLock().lock(); }
TOutputHold::~TOutputHold() { OutputLock().unlock(); }

std::string ExecutablePath() { return os::ExecutablePath(); }

}  // namespace platform
