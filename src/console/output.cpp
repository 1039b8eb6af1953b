// Console output: the one output lock, whole-line writes, and the output
// writer that keeps a slow stdout from holding up anyone else.
#include "console/output.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/os.h"

namespace console {

namespace os = platform::os;

namespace {

using Clock = std::chrono::steady_clock;

// One unit of text handed over, with the caller's counts for it: what a
// cut leaves out, and what it holds once written.
struct Piece {
  std::string Text;
  size_t Count = 0;
  size_t Holds = 0;
  size_t Marked = 0;  // of Holds, those the caller marked
};

// Where a piece ends in a joined write, and what it holds.
struct Mark {
  size_t End = 0;
  size_t Holds = 0;
  size_t Marked = 0;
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
  // A vector, not a deque: a run that never queues allocates nothing for it.
  std::vector<Piece> Queue;
  size_t Waiting = 0;  // bytes handed over and not yet written
  size_t MaxWaiting = limits::kMaxQueuedOutput;
  bool Running = false;  // read under Order or QueueLock, set under both
  bool Stopping = false;
  // Started by the first hand-over that holds answers (under Order).
  bool Armed = false;
  platform::TThreadHandle Writer;

  // The end of a finish that was cut short: no write starts after it. The
  // counts of what the writer left out, and its end.
  std::atomic<bool> HasDeadline{false};
  std::atomic<Clock::rep> Deadline{0};
  size_t LeftOut = 0;
  bool Done = false;
  std::condition_variable Ended;

  // A line held for the next write (HoldLine), under Order; the flag lets a
  // write without one skip the lock's second look.
  std::string_view Held;

  // What the text written whole holds, and whether a write failed.
  std::atomic<size_t> Written{0};
  std::atomic<size_t> WrittenMarked{0};
  std::atomic<bool> Failed{false};
  std::atomic<bool> Holding{false};  // Held is there
};

Output& Out() {
  // Never destroyed: detached workers may still print while the process exits.
  static auto* out = new Output;
  return *out;
}

// Writes text made of pieces that end where marks say: each piece that
// went out whole adds what it holds.
void WriteMarked(Output& o, std::string_view text, const Mark* marks, size_t count) {
  std::lock_guard<std::mutex> guard(o.Write);
  const size_t done = os::WriteStdout(text.data(), text.size());
  if (done < text.size()) o.Failed = true;
  size_t holds = 0;
  size_t marked = 0;
  for (size_t i = 0; i < count; ++i) {
    if (marks[i].End > done) continue;
    holds += marks[i].Holds;
    marked += marks[i].Marked;
  }
  if (holds > 0) o.Written += holds;
  if (marked > 0) o.WrittenMarked += marked;
}

bool StartWriter(Output& o, size_t maxQueuedBytes);

// The held line with its line end, no longer held. With Order held.
std::string TakeHeld(Output& o) {
  std::string line(o.Held);
  line.append(kLineEnd);
  o.Held = {};
  o.Holding.store(false, std::memory_order_relaxed);
  return line;
}

// One unit of text, in order, with its counts (see Piece). owned (if set)
// holds the same text and may be taken instead of a copy.
void HandOver(std::string_view text, size_t count, size_t holds, size_t marked,
              std::string* owned = nullptr) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  std::string joined;
  if (o.Holding.load(std::memory_order_relaxed)) {
    joined = TakeHeld(o);
    joined.append(text);
    text = joined;
    owned = &joined;
  }
  if (o.Armed && holds > 0) (void)StartWriter(o, o.MaxWaiting);
  if (!o.Running) {
    const Mark whole{text.size(), holds, marked};
    WriteMarked(o, text, &whole, 1);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(o.QueueLock);
    o.Waiting += text.size();
    o.Queue.push_back(
        {owned != nullptr ? std::move(*owned) : std::string(text), count, holds, marked});
  }
  o.Wake.notify_one();
}

bool PastDeadline(const Output& o) {
  return o.HasDeadline.load() && Clock::now().time_since_epoch().count() >= o.Deadline.load();
}

void WriterLoop(Output& o) {
  using limits::kWriteUnit;
  // Pieces are joined into larger writes; each piece holds whole lines.
  // The rooms of chunk and marks are kept from one round to the next.
  std::string chunk;
  size_t chunkCount = 0;
  std::vector<Mark> marks;  // the pieces of the next write
  bool late = false;        // past the deadline: nothing more is written
  size_t leftOut = 0;
  // Writes text (the pieces in marks), or counts it as left out once the
  // deadline has passed.
  auto write = [&](const std::string& text, size_t count) {
    if (!late && PastDeadline(o)) late = true;
    if (late)
      leftOut += count;
    else
      WriteMarked(o, text, marks.data(), marks.size());
    marks.clear();
  };
  auto writeChunk = [&] {
    if (marks.empty()) return;
    write(chunk, chunkCount);
    chunk.clear();
    chunkCount = 0;
  };
  std::vector<Piece> work;  // handed back empty, its room kept for the queue
  std::unique_lock<std::mutex> guard(o.QueueLock);
  for (;;) {
    o.Wake.wait(guard, [&o] { return !o.Queue.empty() || o.Stopping; });
    if (o.Queue.empty()) break;  // stopping, and everything is out
    work.clear();
    work.swap(o.Queue);
    guard.unlock();
    size_t taken = 0;
    for (Piece& p : work) {
      taken += p.Text.size();
      if (late) {
        leftOut += p.Count;
        continue;
      }
      if (p.Text.size() >= kWriteUnit / 2) {
        writeChunk();
        marks.push_back({p.Text.size(), p.Holds, p.Marked});
        write(p.Text, p.Count);
        std::string().swap(p.Text);
        continue;
      }
      chunk += p.Text;
      chunkCount += p.Count;
      marks.push_back({chunk.size(), p.Holds, p.Marked});
      std::string().swap(p.Text);
      if (chunk.size() >= kWriteUnit) writeChunk();
    }
    writeChunk();
    guard.lock();
    o.Waiting -= taken;
  }
  o.LeftOut = leftOut;
  o.Done = true;
  o.Ended.notify_all();
}

}  // namespace

namespace {

// With the output lock held.
bool StartWriter(Output& o, size_t maxQueuedBytes) {
  o.Armed = false;
  // A file takes every write at once: the writer would only add a thread
  // switch per hand-over.
  if (o.Running || os::StdoutIsFile()) return true;
  std::lock_guard<std::mutex> guard(o.QueueLock);
  o.MaxWaiting = maxQueuedBytes;
  o.Stopping = false;
  auto loop = [](void* out) { WriterLoop(*static_cast<Output*>(out)); };
  if (os::StartThread(loop, &o, o.Writer) != 0) return false;  // output stays direct
  o.Running = true;
  return true;
}

}  // namespace

void StartOutputWriterOnFirstAnswer(size_t maxQueuedBytes) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (o.Running) return;
  o.MaxWaiting = maxQueuedBytes;
  o.Armed = true;
}

size_t FinishOutput(const std::function<bool()>& cut, int graceMs) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  o.Armed = false;
  if (!o.Running) return 0;
  std::unique_lock<std::mutex> guard(o.QueueLock);
  o.Stopping = true;
  o.Wake.notify_one();
  // Without a cut, or once it has come, only the writer's end is waited
  // for; before, it is looked for at every check.
  bool cutting = !cut;
  while (!o.Done) {
    if (cutting) {
      o.Ended.wait(guard, [&o] { return o.Done; });
      break;
    }
    if (o.Ended.wait_for(guard, std::chrono::milliseconds(limits::kCutCheckMs),
                         [&o] { return o.Done; }))
      break;
    if (cut()) {
      cutting = true;
      o.Deadline = (Clock::now() + std::chrono::milliseconds(graceMs)).time_since_epoch().count();
      o.HasDeadline = true;
    }
  }
  guard.unlock();
  os::JoinThread(o.Writer);
  guard.lock();
  const size_t leftOut = o.LeftOut;
  o.Running = false;
  o.Done = false;
  o.HasDeadline = false;
  o.LeftOut = 0;
  return leftOut;
}

bool HasRoomFor(size_t bytes) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Running) return true;
  std::lock_guard<std::mutex> guard(o.QueueLock);
  return o.Waiting + bytes <= o.MaxWaiting;
}

void WriteOut(std::string_view text, size_t count) { HandOver(text, count, count, count); }

void WriteOutTaking(std::string& text, size_t count) { HandOver(text, count, count, count, &text); }

void WriteOutTaking(std::string& text, size_t count, size_t marked) {
  HandOver(text, count, count, marked, &text);
}

void WriteOutNaming(std::string_view text, size_t count) { HandOver(text, count, 0, 0); }

size_t WrittenCount() { return Out().Written.load(); }

size_t WrittenMarkedCount() { return Out().WrittenMarked.load(); }

bool WriteFailed() { return Out().Failed.load(); }

void WriteLine(std::string_view text) { WriteLineParts({text}); }

void WriteLineParts(std::initializer_list<std::string_view> parts) {
  using limits::kMaxLineParts;
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);  // Running stays as it is
  if (o.Running || parts.size() > kMaxLineParts) {
    std::string line;  // a held line joins it in HandOver
    size_t size = kLineEnd.size();
    for (std::string_view p : parts) size += p.size();
    line.reserve(size);
    for (std::string_view p : parts) line.append(p);
    line.append(kLineEnd);
    HandOver(line, 0, 0, 0, &line);  // the writer takes the string itself
    return;
  }
  std::array<std::string_view, kMaxLineParts + 3> all;
  size_t n = 0;
  if (o.Holding.load(std::memory_order_relaxed)) {
    all[n++] = o.Held;
    all[n++] = kLineEnd;
    o.Held = {};
    o.Holding.store(false, std::memory_order_relaxed);
  }
  for (std::string_view p : parts) all[n++] = p;
  all[n++] = kLineEnd;
  std::lock_guard<std::mutex> guard(o.Write);
  if (!os::WriteStdoutParts(all.data(), n)) o.Failed = true;
}

void HoldLine(std::string_view text) {
  Output& o = Out();
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (o.Holding.load(std::memory_order_relaxed)) HandOver(TakeHeld(o), 0, 0, 0);  // one at a time
  o.Held = text;
  o.Holding.store(true, std::memory_order_relaxed);
}

void ReleaseHeldLine() {
  Output& o = Out();
  if (!o.Holding.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> order(o.Order);
  if (!o.Holding.load(std::memory_order_relaxed)) return;
  const std::string line = TakeHeld(o);
  HandOver(line, 0, 0, 0);
}

TOutputHold::TOutputHold() { Out().Order.lock(); }
TOutputHold::~TOutputHold() { Out().Order.unlock(); }

}  // namespace console
