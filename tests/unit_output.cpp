// The output writer: text handed over is written whole and in order, a
// stalled stdout holds up nobody, and answers that no longer fit are
// dropped with a warning in their place, never silently.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stdout_capture.h"

namespace {

using testing_support::StdoutPipe;

std::string Line(const std::string& text) {
  return text + std::string(platform::kLineEnd);
}

TEST(OutputWriter, AnswersThatDoNotFitBecomeOneWarningInTheirPlace) {
  // More than a pipe holds: the writer is stuck in it until we read.
  const std::string big(200 * 1024 - 1, 'b');
  const size_t kRoom = 10 * 100;  // ten answers of 100 bytes
  StdoutPipe out;
  ASSERT_TRUE(platform::StartOutputWriter(big.size() + platform::kLineEnd.size() + kRoom));
  platform::WriteLine(big);
  std::string expected = Line(big);
  for (int i = 0; i < 20; ++i) {
    char head[32];
    std::snprintf(head, sizeof(head), "answer %02d ", i);
    std::string answer = head;
    answer.resize(100 - platform::kLineEnd.size(), '.');
    answer = Line(answer);
    platform::WriteAnswer(answer);  // returns at once, stuck writer or not
    if (i < 10) expected += answer;
  }
  // Other text is never dropped, and keeps its place after the warning.
  platform::WriteLine("end");
  expected += Line("Warning: 10 answers dropped, output too slow") + Line("end");
  out.StartReading();
  platform::FinishOutput();
  EXPECT_EQ(out.Finish(), expected);
}

TEST(OutputWriter, LinesFromManyThreadsStayWholeAndInOrder) {
  const int kThreads = 4, kLines = 2000;
  StdoutPipe out;
  out.StartReading();
  ASSERT_TRUE(platform::StartOutputWriter());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        char text[64];
        std::snprintf(text, sizeof(text), "thread %d line %05d %040d", t, i, 0);
        if (i % 2 == 0)
          platform::WriteAnswer(Line(text));
        else
          platform::WriteLine(text);
      }
    });
  for (auto& w : writers) w.join();
  platform::FinishOutput();
  const std::string text = out.Finish();

  int next[kThreads] = {};
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find(platform::kLineEnd, pos);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1, zero = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + pos, "thread %d line %d %d", &t, &i, &zero), 3)
        << text.substr(pos, end - pos);
    ASSERT_EQ(end - pos, 60u) << "a line mixed with another";
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    pos = end + platform::kLineEnd.size();
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
