// The receive report's arrival stamp and the receive handler that carries
// reports to the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "console/output.h"
#include "receive_binding.h"
#include "sockets/sockets.h"

namespace {

// ---- arrival stamp ---------------------------------------------------------------

TEST(ArrivalStamp, FormatsHoursAsTheLocaleAsks) {
  struct Case {
    platform::LocalClock Time;
    platform::TimeFormat Format;
    std::string Stamp;
  };
  // Padded hours show two digits below ten, so {9,5,7} gives "09:05:07" with zero and "9:05:07"
  // with plain; minutes and seconds always get two digits, and the separator is placed between all
  // three fields.
  const platform::TimeFormat zero{true, ':'};
  const platform::TimeFormat plain{false, ':'};
  const std::vector<Case> cases = {
      {{9, 5, 7}, zero, "<- @ 09:05:07"},         {{9, 5, 7}, plain, "<- @ 9:05:07"},
      {{14, 5, 9}, plain, "<- @ 14:05:09"},       {{21, 30, 0}, zero, "<- @ 21:30:00"},
      {{21, 30, 0}, plain, "<- @ 21:30:00"},      {{0, 0, 0}, plain, "<- @ 0:00:00"},
      {{0, 0, 0}, zero, "<- @ 00:00:00"},         {{23, 59, 59}, zero, "<- @ 23:59:59"},
      {{14, 5, 9}, {true, '.'}, "<- @ 14.05.09"}, {{7, 0, 1}, {false, '.'}, "<- @ 7.00.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stamp);
    EXPECT_EQ(FormatArrivalStamp(c.Time, c.Format), c.Stamp);
  }
}

TEST(ArrivalStamp, TimeFormatFromTheLocalePattern) {
  struct Case {
    std::string Pattern;
    bool LeadingZero;
    char Separator;
  };
  // Hour fields "%H", "%T", "%r" and "%I" count as zero-padded, while "%k", "%l", "%-H" and "%_H"
  // do not. The separator is the character after the hour field, as in "%H.%M.%S". "%H" alone, an
  // empty pattern, "garbage" and a lone "%" all fall back to ':'.
  const std::vector<Case> cases = {
      {"%H:%M:%S", true, ':'},     {"%T", true, ':'},       {"%r", true, ':'},
      {"%I:%M:%S %p", true, ':'},  {"%H.%M.%S", true, '.'}, {"%k.%M", false, '.'},
      {"%l:%M:%S %p", false, ':'}, {"%-H:%M", false, ':'},  {"%_H:%M", false, ':'},
      {"%H", true, ':'},           {"", false, ':'},        {"garbage", false, ':'},
      {"%", false, ':'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern [" + c.Pattern + "]");
    platform::TimeFormat tf = platform::TimeFormatFromPattern(c.Pattern);
    EXPECT_EQ(tf.LeadingZeroHour, c.LeadingZero);
    EXPECT_EQ(tf.Separator, c.Separator);
  }
}

TEST(ArrivalStamp, NowReadsAsTheLocalTime) {
  std::string stamp = ArrivalStamp();
  EXPECT_EQ(stamp.rfind("<- @ ", 0), 0u) << stamp;
  // The separator comes from the running locale, so the expected pattern is built from it. A '.'
  // is escaped because a bare one would match any character. The hour group takes one or two
  // digits, so both hour forms from 0 to 23 pass.
  const char sep = console::LocaleTimeFormat().Separator;
  const std::string s = sep == '.' ? "\\." : std::string(1, sep);
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("<- @ ([01]?[0-9]|2[0-3])" + s + "[0-5][0-9]" + s + "[0-5][0-9]")))
      << stamp;
}

// ---- receive handler -------------------------------------------------------------

struct Sink {
  // LastData keeps slot 7 of the last report delivered, the only slot Report below fills.
  std::atomic<int> Calls{0};
  std::string LastData;
  void Take(const ReceiveReport& r) {
    LastData = r[7];
    ++Calls;
  }
  void Throw(const ReceiveReport&) { throw std::runtime_error("handler failed"); }
};

ReceiveReport Report(const std::string& data) {
  ReceiveReport r;
  r[7] = data;
  return r;
}

// A default handler has no bound object, so calling it does nothing, and Clear and Detach on it
// are accepted without effect.
TEST(ReceiveHandler, EmptyHandlerIsSafeToCallClearAndDetach) {
  ReceiveHandler h;
  EXPECT_FALSE(h.Assigned());
  h(Report("x"));
  h.Clear();
  h.Detach();
  h(Report("x"));
  EXPECT_FALSE(h.Assigned());
}

TEST(ReceiveHandler, CallsTheBoundObjectWithTheReport) {
  Sink sink;
  ReceiveHandler h = testing_support::BindOperation(&sink, &Sink::Take);
  EXPECT_TRUE(h.Assigned());
  // The data holds a NUL, CR and LF with its length of 5 given explicitly, so the check shows that
  // every byte of the report reaches the bound object.
  h(Report(std::string("a\0b\r\n", 5)));
  EXPECT_EQ(sink.Calls, 1);
  EXPECT_EQ(sink.LastData, std::string("a\0b\r\n", 5));
}

TEST(ReceiveHandler, ClearEmptiesOneCopyOnly) {
  Sink sink;
  ReceiveHandler a = testing_support::BindOperation(&sink, &Sink::Take);
  ReceiveHandler b = a;
  // Clear affects only the copy it is called on: b stops delivering while a still reaches the
  // sink.
  b.Clear();
  EXPECT_FALSE(b.Assigned());
  EXPECT_TRUE(a.Assigned());
  b(Report("b"));
  EXPECT_EQ(sink.Calls, 0);
  a(Report("a"));
  EXPECT_EQ(sink.Calls, 1);
}

TEST(ReceiveHandler, DetachCutsOffEveryCopy) {
  Sink sink;
  ReceiveHandler a = testing_support::BindOperation(&sink, &Sink::Take);
  ReceiveHandler b = a;
  ReceiveHandler c;
  c = b;
  c(Report("shared"));
  EXPECT_EQ(sink.Calls, 1);

  // Unlike Clear, Detach reaches every copy that shares the binding, including c, which was
  // assigned from b, and copies made after the detach.
  b.Detach();  // through any copy
  a(Report("a"));
  b(Report("b"));
  c(Report("c"));
  ReceiveHandler late = a;  // a copy made after the detach
  late(Report("late"));
  EXPECT_EQ(sink.Calls, 1);
  EXPECT_EQ(sink.LastData, "shared");
  b.Detach();  // twice is harmless
}

TEST(ReceiveHandler, DetachWaitsForACallInProgress) {
  struct Blocker {
    std::atomic<bool> Entered{false};
    std::atomic<bool> Release{false};
    std::atomic<int> Calls{0};
    void Take(const ReceiveReport&) {
      ++Calls;
      Entered = true;
      // The wait is bounded at about five seconds, so a Detach that never waits cannot hang the
      // test.
      for (int i = 0; i < 5000 && !Release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } blocker;
  ReceiveHandler h = testing_support::BindOperation(&blocker, &Blocker::Take);
  ReceiveHandler copy = h;

  std::thread producer([&] { copy(Report("x")); });
  for (int i = 0; i < 5000 && !blocker.Entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(blocker.Entered);

  std::atomic<bool> detached{false};
  // Detach runs on its own thread because it is expected to block while the producer is inside
  // Take. After 50 ms it must still not have returned; only after Release does it finish, and the
  // later call through copy is no longer delivered.
  std::thread owner([&] {
    h.Detach();
    detached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached) << "Detach returned while the object was still in use";
  blocker.Release = true;
  producer.join();
  owner.join();
  EXPECT_TRUE(detached);
  copy(Report("y"));
  EXPECT_EQ(blocker.Calls, 1);
}

TEST(ReceiveHandler, AnErrorFromTheHandlerReachesTheCaller) {
  Sink sink;
  ReceiveHandler h = testing_support::BindOperation(&sink, &Sink::Throw);
  EXPECT_THROW(h(Report("x")), std::runtime_error);
  // The second throw shows that a failed call leaves the handler usable. Detach then still
  // returns, and after it a call neither throws nor reaches Sink::Throw.
  EXPECT_THROW(h(Report("x")), std::runtime_error);
  h.Detach();  // must not block on a lock the failed call left behind
  EXPECT_NO_THROW(h(Report("x")));
}

}  // namespace
