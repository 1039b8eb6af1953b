// The text lines of received answers.
#include "reports.h"

#include "console/output.h"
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

std::string DroppedLine(size_t n) {
  std::string line = "Warning: " + std::to_string(n);
  line += n == 1 ? " answer" : " answers";
  line += " dropped, output too slow";
  line += kLineEnd;
  return line;
}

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
      if (const size_t n = dropped_.exchange(0); n > 0) console::WriteOut(DroppedLine(n));
      console::WriteOutTaking(b.Text);  // taken by the writer, or written
    }
  }
  b.Text.clear();
  b.Text.reserve(size);
  b.Answers = 0;
}

void TTextReports::Finish() {
  if (const size_t n = dropped_.exchange(0); n > 0) console::WriteOut(DroppedLine(n));
}
