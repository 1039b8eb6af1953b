// The output writer: text handed over is written whole and in order, and a
// stalled stdout holds up nobody. The text reports: answers that no longer
// fit are dropped with a warning in their place, never silently.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "console/output.h"
#include "tool_limits.h"
#include "hex.h"
#include "reports.h"
#include "stdout_capture.h"

namespace {

using testing_support::StdoutPipe;

// Starts the output writer now, as the first answer of a run starts it: an
// empty hand-over that names one answer (and adds it to WrittenCount once
// out). Waits until that is out, so that counts taken after it are the
// test's own. False if the writer does not run (no thread could be made).
bool StartOutputWriter(size_t maxQueuedBytes = limits::kMaxQueuedOutput) {
  const size_t before = console::WrittenCount();
  console::StartOutputWriterOnFirstAnswer(maxQueuedBytes);
  console::WriteOut("", 1);
  for (int i = 0; i < 5000 && console::WrittenCount() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return console::WrittenCount() != before && !console::HasRoomFor(maxQueuedBytes + 1);
}

std::string Line(const std::string& text) { return text + std::string(console::kLineEnd); }

// A report from 127.0.0.1:4000 carrying data, and the two lines it shows.
ReceiveReport Report(const std::string& data) {
  ReceiveReport r;
  r[kSlotRemoteIp] = "127.0.0.1";
  r[kSlotRemotePort] = "4000";
  r[kSlotProtocol] = "UDP";
  r[kSlotData] = data;
  return r;
}

std::string Shown(const std::string& data) {
  return Line("Receive UDP response") +
         Line("From IP:127.0.0.1 Port:4000 " + data + " " + BytesToHexText(data));
}

TEST(TextReports, AnswersThatDoNotFitBecomeOneWarningInTheirPlace) {
  // More than a pipe holds: the writer is stuck in it until we read.
  const std::string big(200 * 1024 - 1, 'b');
  std::vector<std::string> data;
  for (int i = 0; i < 20; ++i) {
    char text[32];
    std::snprintf(text, sizeof(text), "answer %02d", i);
    data.emplace_back(text);
  }
  const size_t kRoom = 10 * Shown(data[0]).size();  // ten answers
  StdoutPipe out;
  ASSERT_TRUE(StartOutputWriter(big.size() + console::kLineEnd.size() + kRoom));
  const size_t writtenBefore = console::WrittenCount();
  console::WriteLine(big);
  std::string expected = Line(big);
  TTextReports reports;
  for (int i = 0; i < 20; ++i) {
    reports.Received(Report(data[i]));
    reports.Flush();  // returns at once, stuck writer or not
    if (i < 10) expected += Shown(data[i]);
  }
  reports.Finish();
  // Other text is never dropped, and keeps its place after the warning.
  console::WriteLine("end");
  expected += Line("Warning: 10 answers dropped, output too slow") + Line("end");
  out.StartReading();
  console::FinishOutput();
  EXPECT_EQ(out.Finish(), expected);
  // The warning names answers; only those shown count as written.
  EXPECT_EQ(console::WrittenCount() - writtenBefore, 10u);
  EXPECT_EQ(reports.Written(), 10u);
  EXPECT_FALSE(console::WriteFailed());
}

TEST(TextReports, WriterStartsWithTheFirstAnswer) {
  StdoutPipe out;
  out.StartReading();
  const size_t kRoom = Shown("a").size();
  console::StartOutputWriterOnFirstAnswer(kRoom);
  // No answer yet: written directly, with room for anything.
  console::WriteLine("send");
  EXPECT_TRUE(console::HasRoomFor(100 * kRoom));
  TTextReports reports;
  reports.Received(Report("a"));
  reports.Flush();
  // From the first answer on, the writer holds the output, within its room.
  EXPECT_FALSE(console::HasRoomFor(100 * kRoom));
  console::WriteLine("end");
  console::FinishOutput();
  EXPECT_EQ(out.Finish(), Line("send") + Shown("a") + Line("end"));
}

TEST(TextReports, TwoLinesPerReportShownAtFlush) {
  StdoutPipe out;
  out.StartReading();
  TTextReports reports;
  reports.Received(Report("a"));
  reports.Received(Report("b"));
  reports.Flush();
  reports.Flush();   // nothing held: nothing written
  reports.Finish();  // nothing dropped: no warning
  EXPECT_EQ(out.Finish(), Shown("a") + Shown("b"));
}

TEST(OutputWriter, LinesFromManyThreadsStayWholeAndInOrder) {
  const int kThreads = 4, kLines = 2000;
  StdoutPipe out;
  out.StartReading();
  ASSERT_TRUE(StartOutputWriter());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        char text[64];
        std::snprintf(text, sizeof(text), "thread %d line %05d %040d", t, i, 0);
        if (i % 2 == 0)
          console::WriteOut(Line(text));
        else
          console::WriteLine(text);
      }
    });
  for (auto& w : writers) w.join();
  console::FinishOutput();
  const std::string text = out.Finish();

  int next[kThreads] = {};
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find(console::kLineEnd, pos);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1, zero = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + pos, "thread %d line %d %d", &t, &i, &zero), 3)
        << text.substr(pos, end - pos);
    ASSERT_EQ(end - pos, 60u) << "a line mixed with another";
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    pos = end + console::kLineEnd.size();
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// A finish cut short with stdout stalled: the write under way is completed,
// nothing after it is started, and the counts of what was left out come
// back.
TEST(OutputWriter, FinishCutShortCountsWhatItLeftOut) {
  const int kPieces = 400;  // 400 KiB: more than a pipe holds
  StdoutPipe out;
  ASSERT_TRUE(StartOutputWriter());
  const size_t writtenBefore = console::WrittenCount();
  for (int i = 0; i < kPieces; ++i) {
    char head[32];
    std::snprintf(head, sizeof(head), "piece %03d ", i);
    console::WriteOut(Line(head + std::string(1000, 'p')), 1);
  }
  // The writer is stuck in the full pipe until this reads.
  std::thread reader([&out] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out.StartReading();
  });
  const size_t leftOut = console::FinishOutput([] { return true; }, 0);
  reader.join();
  const std::string text = out.Finish();

  const size_t lineSize = Line("piece 000 " + std::string(1000, 'p')).size();
  ASSERT_EQ(text.size() % lineSize, 0u) << "a line was torn";
  const size_t printed = text.size() / lineSize;
  for (size_t i = 0; i < printed; ++i) {
    char head[32];
    std::snprintf(head, sizeof(head), "piece %03zu ", i);
    ASSERT_EQ(text.compare(i * lineSize, 10, head), 0) << "line " << i;
  }
  EXPECT_GT(leftOut, 0u);
  EXPECT_EQ(printed + leftOut, static_cast<size_t>(kPieces));
  EXPECT_EQ(console::WrittenCount() - writtenBefore, printed);
  // Direct again, and the next finish has nothing to cut.
  EXPECT_EQ(console::FinishOutput([] { return true; }, 0), 0u);
}

TEST(TextReports, WarningsCountOneAnswerInTheSingular) {
  EXPECT_EQ(DroppedLine(1), Line("Warning: 1 answer dropped, output too slow"));
  EXPECT_EQ(DroppedLine(2), Line("Warning: 2 answers dropped, output too slow"));
  EXPECT_EQ(InterruptedText(1), "1 answer not written, interrupted");
  EXPECT_EQ(InterruptedText(3000), "3000 answers not written, interrupted");
}

}  // namespace
