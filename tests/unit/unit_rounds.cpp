// Rounds (-n): the figures by nearest rank, when a run of rounds is
// complete, and how -n and -i are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrel.h"
#include "reports.h"
#include "settings.h"

namespace {

// The settings a command line gives (the program name first).
TSettings Read(std::vector<std::string> params) {
  params.insert(params.begin(), "ambrel");
  TAmbrel app(params);
  return ReadSettings(app);
}

TEST(RoundOptions, CountAndIntervalReadWholeOrRefused) {
  struct Case {
    std::vector<std::string> Params;
    int32_t Rounds;
    int32_t IntervalMs;
    std::string Invalid;
  };
  const Case cases[] = {
      {{}, 0, 1000, ""},
      {{"-n", "5"}, 5, 1000, ""},
      {{"--count=3", "-i", "0"}, 3, 0, ""},
      {{"-n", "2", "--interval=$64"}, 2, 100, ""},
      {{"-n", "10000000"}, 10000000, 1000, ""},
      {{"-n", "10000001"}, 0, 1000, "round count not valid!"},
      {{"-n", "0"}, 0, 1000, "round count not valid!"},
      {{"-n", "-1"}, 0, 1000, "round count not valid!"},
      {{"-n", "many"}, 0, 1000, "round count not valid!"},
      {{"-n", "2", "-i", "-5"}, 2, 1000, "interval not valid!"},
      {{"-n", "2", "-i", ""}, 2, 1000, "interval not valid!"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> params = c.Params;
    params.insert(params.end(), {"-p", "9"});
    const TSettings s = Read(params);
    SCOPED_TRACE(testing::PrintToString(c.Params));
    EXPECT_EQ(s.Rounds, c.Rounds);
    EXPECT_EQ(s.IntervalMs, c.IntervalMs);
    EXPECT_EQ(s.Invalid, c.Invalid);
    // Rounds take their time: their answers are shown without -w.
    EXPECT_EQ(PlanRun(s).Waiting, c.Rounds > 0);
  }
}

TEST(RoundLog, FiguresByNearestRank) {
  TRoundLog log(100, 1);
  log.Sending(0, 100);
  log.Sent(100);
  // Rounds 0..98 answered in 1..99 ms, round 99 lost; a second answer of a
  // round does not change its time.
  for (uint32_t r = 0; r < 99; ++r) log.Answered(r, r + 1.0);
  log.Answered(5, 1000.0);
  const TRoundSummary s = log.Summary();
  EXPECT_EQ(s.Sent, 100u);
  EXPECT_EQ(s.Answered, 99u);
  EXPECT_DOUBLE_EQ(s.LossPercent, 1.0);
  EXPECT_DOUBLE_EQ(s.MinMs, 1.0);
  EXPECT_DOUBLE_EQ(s.MedianMs, 50.0);  // the 50th of 99
  EXPECT_DOUBLE_EQ(s.P90Ms, 90.0);     // the 90th (89.1 up)
  EXPECT_DOUBLE_EQ(s.P99Ms, 99.0);     // the 99th (98.01 up)
  EXPECT_DOUBLE_EQ(s.MaxMs, 99.0);
  EXPECT_FALSE(log.Complete());
  EXPECT_EQ(RoundsText(s),
            "Rounds: 100 sent, 99 answered, 1.0% loss, rtt min/median/p90/p99/max "
            "1.000/50.000/90.000/99.000/99.000 ms");
}

TEST(RoundLog, CompleteOnceEveryRoundGotWhatItNeeds) {
  TRoundLog two(2, 2);  // -e 2: two answers a round
  two.Sending(0, 1);
  two.Sent(1);
  two.Answered(0, 1);
  two.Answered(0, 2);
  EXPECT_FALSE(two.Complete());  // a round still to send
  two.Sending(1, 1);
  two.Sent(2);
  two.Answered(1, 1);
  EXPECT_FALSE(two.Complete());
  EXPECT_EQ(two.Summary().Answered, 1u);
  two.Answered(1, 3);
  EXPECT_TRUE(two.Complete());

  TRoundLog none(3, 0);  // -e 0: nothing to wait for once all went out
  none.Sent(3);
  EXPECT_TRUE(none.Complete());
  EXPECT_EQ(RoundsText(none.Summary()), "Rounds: 3 sent, 0 answered, 100.0% loss");
}

}  // namespace
