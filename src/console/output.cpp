// Console output: the one output lock, whole-line writes, and the output
// writer that keeps a slow stdout from holding up anyone else.
#include "console/output.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/os.h"

namespace console {

namespace os = platform::os;

namespace {

struct Output {
  // The output lock: the order in which threads hand text over, and
  // TOutputHold.
  std::recursive_mutex Order;
  // One write to stdout at a time, so lines never mix.
  std::mutex Write;

  // The writer and its queue.
  std::mutex QueueLock;
  std::condition_variable Wake;
  std::deque<std::string> Queue;
  size_t Waiting = 0;  // bytes handed over and not yet written
  size_t MaxWaiting = limits::kMaxQueuedOutput;
  bool Running = false;   // read under Order or QueueLock, set under both
  bool Stopping = false;
  std::thread Writer;
};

Output& Out() {
  // Never destroyed: detached workers may still print while the process exits.
  static auto* out = new Output;
  return *out;
}

void WriteDirect(Output& o, std::string_view text) {
  std::lock_guard<std::mutex> guard(o.Write);
  os::WriteStdout(text.data(), text.size());
}

// One unit of text, in order. owned (if set) holds the same text and may be
// taken instead of a copy.
void HandOver(std::string_view text, std::string* owned = nullptr) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Running) {
    WriteDirect(o, text);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(o.QueueLock);
    o.Waiting += text.size();
    o.Queue.push_back(owned != nullptr ? std::move(*owned) : std::string(text));
  }
  o.Wake.notify_one();
}

void WriterLoop(Output& o) {
  using limits::kWriteUnit;
  std::string chunk;  // its room is kept from one round to the next
  std::unique_lock<std::mutex> guard(o.QueueLock);
  for (;;) {
    o.Wake.wait(guard, [&o] { return !o.Queue.empty() || o.Stopping; });
    if (o.Queue.empty()) return;  // stopping, and everything is out
    std::deque<std::string> work;
    work.swap(o.Queue);
    guard.unlock();
    // Pieces are joined into larger writes; each piece holds whole lines.
    chunk.clear();
    size_t written = 0;
    for (std::string& p : work) {
      written += p.size();
      if (p.size() >= kWriteUnit / 2) {
        if (!chunk.empty()) WriteDirect(o, chunk);
        chunk.clear();
        WriteDirect(o, p);
        std::string().swap(p);
        continue;
      }
      chunk += p;
      std::string().swap(p);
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

bool HasRoomFor(size_t bytes) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Running) return true;
  std::lock_guard<std::mutex> guard(o.QueueLock);
  return o.Waiting + bytes <= o.MaxWaiting;
}

void WriteOut(std::string_view text) { HandOver(text); }

void WriteOutTaking(std::string& text) { HandOver(text, &text); }

void WriteLine(std::string_view text) { WriteLineParts({text}); }

void WriteLineParts(std::initializer_list<std::string_view> parts) {
  using limits::kMaxLineParts;
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);  // Running stays as it is
  if (o.Running || parts.size() > kMaxLineParts) {
    std::string line;
    size_t size = kLineEnd.size();
    for (std::string_view p : parts) size += p.size();
    line.reserve(size);
    for (std::string_view p : parts) line.append(p);
    line.append(kLineEnd);
    HandOver(line, &line);  // the writer takes the string itself
    return;
  }
  std::array<std::string_view, kMaxLineParts + 1> all;
  size_t n = 0;
  for (std::string_view p : parts) all[n++] = p;
  all[n++] = kLineEnd;
  std::lock_guard<std::mutex> guard(o.Write);
  os::WriteStdoutParts(all.data(), n);
}

TOutputHold::TOutputHold() { Out().Order.lock(); }
TOutputHold::~TOutputHold() { Out().Order.unlock(); }

}  // namespace console
