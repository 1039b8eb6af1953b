// How answers are shown: the two text lines of each report. What stdout
// cannot take in time is counted and named in one warning line.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "TCP_UDP_Servers.h"

// "Warning: <n> answer(s) dropped, output too slow" and the line end.
std::string DroppedLine(size_t n);
// "Warning: <n> answer(s) not written, interrupted" and the line end.
std::string InterruptedLine(size_t n);

class TTextReports : public TReportSink {
 public:
  // Appends the report's two lines to this thread's batch, written at
  // Flush() or once the batch is large.
  void Received(const ReceiveReport& report) override;
  // The same for a reply read on the sending socket ("Receive <proto>
  // reply").
  void ReplyReceived(const ReceiveReport& report);
  // Writes this thread's batch in one piece. While the output writer holds
  // too much, the whole batch is dropped and counted instead.
  void Flush() override;
  // The warning for answers dropped since the last batch written, if any.
  // Called once no service reports any more.
  void Finish();
  // Waits until stdout has taken everything; after an interrupt, for
  // limits::kInterruptedWriteMs more at most, and one warning line counts
  // the answers left out.
  void EndOutput();

 private:
  void Add(const ReceiveReport& report, const char* kind);

  std::atomic<size_t> dropped_{0};
};
