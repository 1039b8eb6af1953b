// What --match makes of answers: a match found across the blocks of a
// stream, counted once; and how -m and -M are read.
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

TEST(MatchOptions, ReadAsTextOrHexAndPlannedAsOneAnswer) {
  struct Case {
    const char* Name;
    std::vector<std::string> Params;
    std::string Match;  // as bytes
    bool Given;
    std::string Invalid;
    size_t Answers;
    bool Judged;
  };
  const Case cases[] = {
      {"text", {"-m", "200 OK", "-w", "100"}, "200 OK", true, "", 1, true},
      {"long form", {"--match=</html>", "-w", "100"}, "</html>", true, "", 1, true},
      {"hex", {"-M", "00 ff 0a", "-w", "100"}, std::string("\0\xff\n", 3), true, "", 1, true},
      {"hex long form", {"--match-hex=4f4B", "-w", "100"}, "OK", true, "", 1, true},
      {"invalid hex", {"-M", "zz", "-w", "100"}, "", false, "match hex value not valid!", 0, false},
      {"with -e 3", {"-m", "x", "-e", "3", "-w", "100"}, "x", true, "", 3, true},
      {"with -e 0", {"-m", "x", "-e", "0", "-w", "100"}, "x", true, "", 0, true},
      {"none", {"-w", "100"}, "", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSettings s = Read(c.Params);
    EXPECT_EQ(s.Match, c.Match);
    EXPECT_EQ(s.MatchGiven, c.Given);
    EXPECT_EQ(s.Invalid, c.Invalid);
    const TRunPlan plan = PlanRun(s);
    EXPECT_EQ(plan.Answers, c.Answers);
    EXPECT_EQ(plan.Judged, c.Judged);
    EXPECT_EQ(plan.EndsOnAnswers, c.Judged);
    EXPECT_EQ(plan.Matching, c.Given);
  }
}

// However a stream is cut into blocks, an occurrence is found in the block
// where it ends, and only there.
TEST(Match, FoundOnceWhereverTheStreamIsCut) {
  const std::string pattern = "</html>";
  const std::string stream = "HTTP/1.1 200 OK\r\n\r\n<html>hi</html>";
  const TMatch match(pattern);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
      const std::string blocks[] = {stream.substr(0, cut), stream.substr(cut, cut2 - cut),
                                    stream.substr(cut2)};
      std::string tail;
      int found = 0;
      size_t end = 0;
      for (const std::string& b : blocks) {
        end += b.size();
        if (match.InStream(tail, b)) {
          ++found;
          EXPECT_EQ(end, stream.size()) << cut << "/" << cut2;  // where it ends
        }
      }
      EXPECT_EQ(found, 1) << cut << "/" << cut2;
    }
  }
}

TEST(Match, EachBlockThatCompletesAnOccurrenceCounts) {
  const TMatch match("abab");
  std::string tail;
  EXPECT_FALSE(match.InStream(tail, "xxab"));
  EXPECT_TRUE(match.InStream(tail, "ab"));  // spans the two blocks
  EXPECT_TRUE(match.InStream(tail, "ab"));  // overlaps the one before
  EXPECT_FALSE(match.InStream(tail, "x"));
  EXPECT_FALSE(match.InStream(tail, "aba"));
  EXPECT_TRUE(match.InStream(tail, std::string("b\0", 2)));
  EXPECT_TRUE(TMatch("").InStream(tail, ""));  // an empty one is in anything
  EXPECT_TRUE(TMatch(std::string("\0\xff", 2)).In(std::string("a\0\xff", 3)));
  EXPECT_FALSE(TMatch("OK").In("ok"));
}

}  // namespace
