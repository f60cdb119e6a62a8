/*
 * Checks MediaClock, which turns the time since its origin into ticks at a given rate, and
 * SampleTimeline, which decides where each block of samples starts. A clock gives 0 until it is
 * started. A timeline is initialised first; next() then returns the position it took and moves
 * expected_next() on by the block's length.
 */
#include "encode/media_clock.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(MediaClock, NotStartedOrBadRateGivesZero) {
  MediaClock clock;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(clock.ticks(now, 10), 0);
  clock.start_at(now - std::chrono::seconds(5));
  EXPECT_EQ(clock.ticks(now, 0), 0);
  EXPECT_EQ(clock.ticks(now, -48000), 0);
  // 5 s at 10 ticks per second; the bad rates above left the origin alone.
  EXPECT_EQ(clock.ticks(now, 10), 50);
}

TEST(MediaClock, TruncatesToWholeMicrosecondsThenTicks) {
  MediaClock clock;
  const MediaClock::TimePoint origin{std::chrono::seconds(1000)};
  clock.start_at(origin);
  // Cut to 99999 microseconds, this is 0.99999 ticks and gives 0. Rounding at either step would
  // give 1.
  EXPECT_EQ(clock.ticks(origin + microseconds(99999) + nanoseconds(900), 10), 0);
  EXPECT_EQ(clock.ticks(origin + microseconds(100000), 10), 1);
  EXPECT_EQ(clock.ticks(origin + std::chrono::seconds(1), 48000), 48000);
  EXPECT_EQ(clock.ticks(origin + microseconds(20), 48000), 0);  // 0.96 samples
  EXPECT_EQ(clock.ticks(origin + microseconds(21), 48000), 1);
}

TEST(MediaClock, FirstStartWins) {
  MediaClock clock;
  const MediaClock::TimePoint first{std::chrono::seconds(10)};
  clock.start_at(first);
  clock.start();
  // Neither the current time from start() nor this later point may move the origin.
  clock.start_at(first + std::chrono::seconds(3));
  EXPECT_TRUE(clock.started());
  EXPECT_EQ(clock.origin(), first);
}

TEST(SampleTimeline, InitDefaultsAndTolerance) {
  SampleTimeline timeline;
  timeline.init(0, 100);
  EXPECT_EQ(timeline.sample_rate(), 48000);
  // The tolerance is given in milliseconds and kept in samples: 48000 * 100 / 1000 = 4800. Rate 0
  // fell back to 48000.
  EXPECT_EQ(timeline.tolerance(), 4800);
  timeline.init(44100, 100);
  EXPECT_EQ(timeline.tolerance(), 4410);
}

TEST(SampleTimeline, FirstBlockTakesTheCandidate) {
  SampleTimeline timeline;
  timeline.init(48000, 100);
  // A negative start is kept, not clamped to 0, so the next block is expected at 947.
  EXPECT_EQ(timeline.next(-77, 1024), -77);
  EXPECT_EQ(timeline.expected_next(), -77 + 1024);
}

TEST(SampleTimeline, AbsorbsJitterAndLagJumpsOnlyPastTolerance) {
  struct Case {
    std::int64_t candidate;
    std::int64_t taken;
    std::int64_t resyncs;
  };
  const Case cases[] = {
      {100800, 96000, 0},   // exactly at the tolerance: absorbed
      {100801, 100801, 1},  // one tick past: jump
      {50000, 96000, 0},    // behind by any amount: continuous
  };
  // Each case gets a fresh timeline, so the counters reflect one decision only.
  for (const Case& c : cases) {
    SampleTimeline timeline;
    timeline.init(48000, 100);
    timeline.next(96000 - 1024, 1024);  // expected_next is now 96000
    EXPECT_EQ(timeline.next(c.candidate, 1024), c.taken) << c.candidate;
    EXPECT_EQ(timeline.resyncs(), c.resyncs) << c.candidate;
    // 100801 - 96000 = 4801 for the jump, and 0 for both absorbed cases.
    EXPECT_EQ(timeline.skipped(), c.taken - 96000) << c.candidate;  // the gap a jump leaves
    EXPECT_EQ(timeline.expected_next(), c.taken + 1024);
  }
}

TEST(SampleTimeline, AvClockScenarioProducesOneResync) { EXPECT_EQ(run_av_clock_scenario(), 1); }

}  // namespace
}  // namespace zel
