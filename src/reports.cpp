// The text lines of received answers.
#include "reports.h"

#include "console/output.h"
#include "frame/interrupt.h"
#include "hex.h"
#include "tool_limits.h"

using console::kLineEnd;

namespace {

// What this thread's reports wait in, until the next Flush().
struct Batch {
  std::string Text;
  size_t Answers = 0;
};
thread_local Batch t_batch;

}  // namespace

namespace {

std::string WarningLine(size_t n, const char* what) {
  std::string line = "Warning: " + std::to_string(n);
  line += n == 1 ? " answer " : " answers ";
  line += what;
  line += kLineEnd;
  return line;
}

}  // namespace

std::string DroppedLine(size_t n) { return WarningLine(n, "dropped, output too slow"); }

std::string InterruptedLine(size_t n) { return WarningLine(n, "not written, interrupted"); }

void TTextReports::Received(const ReceiveReport& report) { Add(report, " response"); }

void TTextReports::ReplyReceived(const ReceiveReport& report) { Add(report, " reply"); }

void TTextReports::Add(const ReceiveReport& report, const char* kind) {
  std::string& out = t_batch.Text;
  const std::string& data = report[kSlotData];
  out.reserve(out.size() + 64 + report[kSlotRemoteIp].size() + data.size() * 4);
  out += "Receive ";
  out += report[kSlotProtocol];
  out += kind;
  out += kLineEnd;
  out += "From IP:";
  out += report[kSlotRemoteIp];
  out += " Port:";
  out += report[kSlotRemotePort];
  out += ' ';
  out += data;
  out += ' ';
  AppendHexText(out, data);
  out += kLineEnd;
  ++t_batch.Answers;
  if (out.size() >= limits::kReportBatchBytes) Flush();
}

void TTextReports::Flush() {
  Batch& b = t_batch;
  if (b.Text.empty()) return;
  const size_t size = b.Text.size();
  {
    // The check and the writes in one hold: only the writer's progress can
    // change the room meanwhile, and it only adds to it.
    console::TOutputHold hold;
    if (!console::HasRoomFor(size)) {
      dropped_ += b.Answers;
    } else {
      // The warning takes the place of the answers dropped before these.
      // Each piece counts its answers, for a finish cut short.
      if (const size_t n = dropped_.exchange(0); n > 0) console::WriteOut(DroppedLine(n), n);
      console::WriteOutTaking(b.Text, b.Answers);  // taken by the writer, or written
    }
  }
  b.Text.clear();
  b.Text.reserve(size);
  b.Answers = 0;
}

void TTextReports::Finish() {
  if (const size_t n = dropped_.exchange(0); n > 0) console::WriteOut(DroppedLine(n), n);
}

void TTextReports::EndOutput() {
  const size_t n = console::FinishOutput([] { return frame::Interrupted(); },
                                         limits::kInterruptedWriteMs);
  if (n > 0) console::WriteOut(InterruptedLine(n));
}
