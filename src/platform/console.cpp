// Process start-up and console output: the one output lock, whole-line
// writes, per-thread batches, and the output writer that keeps a slow
// stdout from holding up anyone else.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "os.h"
#include "platform.h"

namespace platform {

namespace {

// Text waiting for the writer: text, or (Dropped > 0) the place of answers
// that did not fit.
struct Piece {
  std::string Text;
  size_t Dropped = 0;
};

struct Output {
  // The output lock: the order in which threads hand text over, and
  // TOutputHold.
  std::recursive_mutex Order;
  // One write to stdout at a time, so lines never mix.
  std::mutex Write;

  // The writer and its queue.
  std::mutex QueueLock;
  std::condition_variable Wake;
  std::deque<Piece> Queue;
  size_t Waiting = 0;  // bytes handed over and not yet written
  size_t MaxWaiting = kMaxQueuedOutput;
  bool Running = false;   // read under Order or QueueLock, set under both
  bool Stopping = false;
  std::thread Writer;
};

Output& Out() {
  // Never destroyed: detached workers may still print while the process exits.
  static auto* out = new Output;
  return *out;
}

// The open batch of this thread, if any.
thread_local TOutputBatch* t_batch = nullptr;

void WriteDirect(Output& o, std::string_view text) {
  std::lock_guard<std::mutex> guard(o.Write);
  os::WriteStdout(text.data(), text.size());
}

std::string DroppedLine(size_t n) {
  std::string line = "Warning: " + std::to_string(n);
  line += n == 1 ? " answer" : " answers";
  line += " dropped, output too slow";
  line += kLineEnd;
  return line;
}

// One unit of text holding answers answers (0: not droppable), in order.
// owned (if set) holds the same text and may be taken instead of a copy.
void HandOver(std::string_view text, size_t answers, std::string* owned = nullptr) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Running) {
    WriteDirect(o, text);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(o.QueueLock);
    if (answers > 0 && o.Waiting + text.size() > o.MaxWaiting) {
      if (o.Queue.empty() || o.Queue.back().Dropped == 0) o.Queue.push_back(Piece{});
      o.Queue.back().Dropped += answers;
    } else {
      o.Waiting += text.size();
      o.Queue.push_back(Piece{owned != nullptr ? std::move(*owned) : std::string(text), 0});
    }
  }
  o.Wake.notify_one();
}

void WriterLoop(Output& o) {
  // Small pieces are joined up to this size; a piece this large or half of
  // it (a batch) goes out as it is.
  constexpr size_t kWriteUnit = 65536;
  std::string chunk;  // its room is kept from one round to the next
  std::unique_lock<std::mutex> guard(o.QueueLock);
  for (;;) {
    o.Wake.wait(guard, [&o] { return !o.Queue.empty() || o.Stopping; });
    if (o.Queue.empty()) return;  // stopping, and everything is out
    std::deque<Piece> work;
    work.swap(o.Queue);
    guard.unlock();
    // Pieces are joined into larger writes; each piece holds whole lines.
    chunk.clear();
    size_t written = 0;
    for (Piece& p : work) {
      if (p.Dropped > 0) {
        chunk += DroppedLine(p.Dropped);
      } else {
        written += p.Text.size();
        if (p.Text.size() >= kWriteUnit / 2) {
          if (!chunk.empty()) WriteDirect(o, chunk);
          chunk.clear();
          WriteDirect(o, p.Text);
          std::string().swap(p.Text);
          continue;
        }
        chunk += p.Text;
        std::string().swap(p.Text);
      }
      if (chunk.size() >= kWriteUnit) {
        WriteDirect(o, chunk);
        chunk.clear();
      }
    }
    if (!chunk.empty()) WriteDirect(o, chunk);
    guard.lock();
    o.Waiting -= written;
  }
}

}  // namespace

bool Startup() { return os::Startup(); }

const char* TargetOSName() { return os::TargetName(); }

bool StartOutputWriter(size_t maxQueuedBytes) {
  // A file takes every write at once: the writer would only add a thread
  // switch per hand-over.
  if (os::StdoutIsFile()) return true;
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (o.Running) return true;
  std::lock_guard<std::mutex> guard(o.QueueLock);
  o.MaxWaiting = maxQueuedBytes;
  o.Stopping = false;
  try {
    o.Writer = std::thread(WriterLoop, std::ref(o));
  } catch (...) {
    return false;  // output stays direct
  }
  o.Running = true;
  return true;
}

void FinishOutput() {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Running) return;
  {
    std::lock_guard<std::mutex> guard(o.QueueLock);
    o.Stopping = true;
  }
  o.Wake.notify_one();
  o.Writer.join();
  std::lock_guard<std::mutex> guard(o.QueueLock);
  o.Running = false;
}

TOutputBatch::TOutputBatch() { t_batch = this; }

TOutputBatch::~TOutputBatch() {
  Flush();
  t_batch = nullptr;
}

void TOutputBatch::Append(std::string_view text, bool answer) {
  text_.append(text);
  if (answer) ++answers_;
}

void TOutputBatch::Flush() {
  if (text_.empty()) return;
  const size_t size = text_.size();
  HandOver(text_, answers_, &text_);  // taken by the writer, or written
  text_.clear();
  text_.reserve(size);
  answers_ = 0;
}

void WriteOut(std::string_view text) {
  if (t_batch != nullptr) {
    t_batch->Append(text, false);
    return;
  }
  HandOver(text, 0);
}

void WriteAnswer(std::string_view text) {
  if (t_batch != nullptr) {
    t_batch->Append(text, true);
    return;
  }
  HandOver(text, 1);
}

void WriteLine(std::string_view text) { WriteLineParts({text}); }

void WriteLineParts(std::initializer_list<std::string_view> parts) {
  if (t_batch != nullptr) {
    for (std::string_view p : parts) t_batch->Append(p, false);
    t_batch->Append(kLineEnd, false);
    return;
  }
  // Up to this many parts go to stdout in place; more are joined.
  constexpr size_t kMaxParts = 7;
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);  // Running stays as it is
  if (o.Running || parts.size() > kMaxParts) {
    std::string line;
    size_t size = kLineEnd.size();
    for (std::string_view p : parts) size += p.size();
    line.reserve(size);
    for (std::string_view p : parts) line.append(p);
    line.append(kLineEnd);
    HandOver(line, 0, &line);  // the writer takes the string itself
    return;
  }
  std::array<std::string_view, kMaxParts + 1> all;
  size_t n = 0;
  for (std::string_view p : parts) all[n++] = p;
  all[n++] = kLineEnd;
  std::lock_guard<std::mutex> guard(o.Write);
  os::WriteStdoutParts(all.data(), n);
}

TOutputHold::TOutputHold() { Out().Order.lock(); }
TOutputHold::~TOutputHold() { Out().Order.unlock(); }

std::string ExecutablePath() { return os::ExecutablePath(); }

}  // namespace platform
