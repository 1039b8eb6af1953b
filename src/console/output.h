// Console output: whole-line writes under one output lock, and the output
// writer that keeps a slow stdout from holding up anyone else. What the text
// says, and what to leave out when stdout cannot keep up, is the caller's.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tool_limits.h"
#include "platform/os_types.h"

namespace console {

using platform::kLineEnd;

// Writes text as one unit under the output lock, then returns; nothing is
// buffered. While the output writer runs, the text is handed to it instead
// and written at once, in the order of the hand-over, so that a stalled
// stdout holds up only the writer. A write failure (closed pipe, full disk)
// stops nothing; WriteFailed() tells of it.
// count is the caller's tally of what the text holds (answers, say):
// WrittenCount() adds up the counts of the text written whole, and a
// FinishOutput cut short those of the text it left out.
void WriteOut(std::string_view text, size_t count = 0);

// WriteOut of text that the writer may take instead of copying; text is
// left empty or as it was.
void WriteOutTaking(std::string& text, size_t count = 0);
// The same, with marked of the count's items marked (answers that matched,
// say): WrittenMarkedCount() adds those of the text written whole.
void WriteOutTaking(std::string& text, size_t count, size_t marked);

// WriteOut of text that only names count items (a notice of answers
// dropped) without holding them: a cut finish counts them as left out,
// WrittenCount() never counts them.
void WriteOutNaming(std::string_view text, size_t count);

// The sum of the counts of the text written whole so far, and whether any
// write to stdout has failed.
size_t WrittenCount();
size_t WrittenMarkedCount();
bool WriteFailed();

// WriteLine: WriteOut of text followed by the line end.
void WriteLine(std::string_view text);

// WriteLine of the parts joined, without joining them where it can: stdout
// takes the parts and the line end in one gathered write. Only a hand-over
// to the writer copies them, into its one piece.
void WriteLineParts(std::initializer_list<std::string_view> parts);

// Holds text (which must outlive the hold: a literal) as a line that the
// next write of any thread puts first, in the same write, so that a title
// and the line that soon follows it cost one write. ReleaseHeldLine()
// writes it at once if it is still held: the holder calls it before
// anything that may wait, so that the line is never late.
void HoldLine(std::string_view text);
void ReleaseHeldLine();

// Whether bytes more can be handed over without putting more than the
// writer's limit (see StartOutputWriterOnFirstAnswer) in waiting. Always true while
// output is direct. Only shrinking waits can change the answer while the
// caller holds the output lock.
bool HasRoomFor(size_t bytes);

// Starts the output writer thread at the first hand-over that holds
// answers (a count above 0): a run that gets none never pays for the
// thread. Until then, text is written directly; so it stays where stdout is
// a file (which never stalls) or no thread can be made. Once the writer
// runs, no caller waits on stdout, and at most maxQueuedBytes wait for it.
void StartOutputWriterOnFirstAnswer(size_t maxQueuedBytes = limits::kMaxQueuedOutput);

// Waits until the writer has written everything handed to it (as long as
// stdout takes it), then ends it; output is direct again. Does nothing
// without a writer.
//
// Once cut() is true (asked every limits::kCutCheckMs while the writer
// still has text; it must stay true), the writer has graceMs more: text not
// written by then is left out, and the sum of its counts (see WriteOut) is
// returned. A write under way is always completed, so that no line is
// torn, however long stdout takes.
size_t FinishOutput(const std::function<bool()>& cut = {}, int graceMs = 0);

// Holds the output lock for a scope, so that what this thread writes inside
// it (the lock is recursive) comes before any other thread's next line.
class TOutputHold {
 public:
  TOutputHold();
  ~TOutputHold();
  TOutputHold(const TOutputHold&) = delete;
  TOutputHold& operator=(const TOutputHold&) = delete;
};

}  // namespace console
