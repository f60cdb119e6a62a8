/*
 * Checks the motion detector, the settings read from the environment and the pacing arithmetic
 * with built frames and made-up times, so no test here waits on a clock. A Frame passes its bytes,
 * stride and format to a detector, which compares them with the samples it kept from an earlier
 * call, so the order of detect calls is part of each test. The settings tests share the process
 * environment, which their fixture clears around each one. The schedule tests ask due() when to
 * act and then report back through delivered() or idle(), and replay() runs that loop over a list
 * of arrivals.
 */
#include "video/frame_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

VideoFormat format_of(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height) {
  VideoFormat format;
  format.spa_format = spa_format;
  format.width = width;
  format.height = height;
  return format;
}

// A frame of 4-byte pixels (or NV12 luma + chroma) filled with one value.
struct Frame {
  // Rows are packed without padding. A 64x64 frame has a stride of 256 and 16384 bytes in format
  // 12; in format 23 the stride is 64 and the half-height chroma plane makes 96 rows, 6144 bytes.
  Frame(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height, std::uint8_t fill = 100)
      : format(format_of(spa_format, width, height)),
        stride(spa_format == 23 ? width : std::size_t{width} * 4),
        bytes(stride * (spa_format == 23 ? height * 3 / 2 : height), fill) {}
  // Takes a byte offset, not a pixel: the green byte of 4-byte pixel p is 4 * p + 1. Nothing
  // checks the range. In NV12, rows from y = height on are chroma.
  std::uint8_t& at(std::size_t x_byte, std::size_t y) { return bytes[y * stride + x_byte]; }
  // Leaves the frame unchanged but not the detector: a usable frame becomes the one the next call
  // is compared with.
  bool detect(MotionDetector& detector) const {
    return detector.detect_motion(bytes.data(), bytes.size(), stride, format);
  }

  // The declaration order matters: members are initialised in this order, and bytes is sized from
  // stride.
  VideoFormat format;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

// On a 64-pixel side, 8 samples fall on pixels 0, 8, 16 and so on. The thresholds keep their
// defaults, and the tests count on them: a difference of 24, in three samples.
MotionSettings small_grid() {
  MotionSettings settings;
  settings.columns = 8;
  settings.rows = 8;
  return settings;
}

// Each row compares an unchanged first frame with a copy in which some bytes were altered, to pin
// both thresholds and the sampled positions.
TEST(MotionDetector, Cases) {
  // 64x64 BGRA on an 8x8 grid: samples sit at every 8th pixel, green byte.
  struct Case {
    const char* name;
    // Byte 8 * 4 + 1 = 33 is the green of pixel 8, the second sample of a row; (1, 8) is the first
    // sample of the second sampled row.
    std::vector<std::pair<std::size_t, std::size_t>> changed;  // (x byte, y) of the second frame
    // Added to the fill of 100, so it must stay within -100 to 155 or the cast to a byte wraps:
    // 155 gives 255, -24 gives 76.
    int delta;
    bool motion;
  };
  // The last two rows change four bytes by 100, well over the difference threshold, so they can
  // only stay still because of where those bytes lie: 5 and 9 are the greens of pixels 1 and 2,
  // which fall between samples.
  const Case cases[] = {
      {"identical frames", {}, 0, false},
      {"two samples by 155 are below three", {{1, 0}, {8 * 4 + 1, 0}}, 155, false},
      {"three samples by 24", {{1, 0}, {8 * 4 + 1, 0}, {1, 8}}, 24, true},
      {"three samples by 23", {{1, 0}, {8 * 4 + 1, 0}, {1, 8}}, 23, false},
      {"three samples by -24", {{1, 0}, {8 * 4 + 1, 0}, {1, 8}}, -24, true},
      {"blue and red bytes are not sampled", {{0, 0}, {2, 0}, {3, 0}, {8 * 4, 0}}, 100, false},
      {"pixels between samples are not sampled", {{5, 0}, {9, 0}, {1, 1}, {1, 2}}, 100, false},
  };
  for (const Case& c : cases) {
    // A new detector for each row, so that no grid is carried over from the row before.
    MotionDetector detector(small_grid());
    Frame first(12, 64, 64);
    EXPECT_FALSE(first.detect(detector)) << c.name << ": the first frame never counts";
    Frame second = first;
    // With an empty list nothing is written and the second frame stays an exact copy.
    for (const auto& [x, y] : c.changed) second.at(x, y) = static_cast<std::uint8_t>(100 + c.delta);
    EXPECT_EQ(second.detect(detector), c.motion) << c.name;
  }
}

// Luma has one byte per pixel, so the sampled pixels 0, 8 and 16 are also byte offsets, with no
// factor of 4 and no green offset.
TEST(MotionDetector, Nv12SamplesLumaBytes) {
  MotionDetector detector(small_grid());
  Frame first(23, 64, 64);
  EXPECT_FALSE(first.detect(detector));
  Frame second = first;
  for (std::size_t x : {0u, 8u, 16u}) second.at(x, 0) = 0;
  EXPECT_TRUE(second.detect(detector));
  // Copied from second, the frame the detector saw last, so the chroma row is the one difference
  // between them.
  Frame chroma_only = second;
  for (std::size_t x = 0; x < 64; ++x) chroma_only.at(x, 64) = 0;  // first chroma row
  EXPECT_FALSE(chroma_only.detect(detector));
}

// The fills swing between 0 and 255, so two frames that are really compared must report motion; a
// false after such a swing shows that no comparison took place.
TEST(MotionDetector, SizeChangeResetsTheComparisonForOneFrame) {
  MotionDetector detector(small_grid());
  EXPECT_FALSE(Frame(12, 64, 64, 0).detect(detector));
  EXPECT_FALSE(Frame(12, 32, 4, 255).detect(detector)) << "4 rows: a grid of another size";
  EXPECT_TRUE(Frame(12, 32, 4, 0).detect(detector));
  EXPECT_FALSE(Frame(12, 64, 64, 255).detect(detector)) << "back to the larger grid: compared from the next frame";
  EXPECT_TRUE(Frame(12, 64, 64, 0).detect(detector));
  // Equal to the frame before it, which shows that a frame reported as motion also becomes the new
  // reference.
  EXPECT_FALSE(Frame(12, 64, 64, 0).detect(detector));
}

// Each rejected call passes the bright pixels. Had one of them replaced the stored dark grid, the
// last call would compare bright with bright and find no motion.
TEST(MotionDetector, UnusableFramesLeaveTheGrid) {
  MotionDetector detector(small_grid());
  Frame still(12, 64, 64, 0);
  EXPECT_FALSE(still.detect(detector));
  Frame bright(12, 64, 64, 255);
  EXPECT_FALSE(detector.detect_motion(bright.bytes.data(), bright.bytes.size(), 0, bright.format));
  EXPECT_FALSE(detector.detect_motion(nullptr, bright.bytes.size(), bright.stride, bright.format));
  EXPECT_FALSE(detector.detect_motion(bright.bytes.data(), bright.bytes.size(), bright.stride, format_of(12, 0, 64)));
  // 0x80000000 is 2147483648, one more than a 32-bit int can hold.
  EXPECT_FALSE(
      detector.detect_motion(bright.bytes.data(), bright.bytes.size(), bright.stride, format_of(12, 0x80000000u, 64)))
      << "a width that is negative as an int";
  EXPECT_TRUE(bright.detect(detector)) << "still compared with the last usable frame";
}

// The fill of 200 matters: if the empty buffer were stored as a grid of zeros, the same picture
// would differ from it by 200 everywhere and count as motion.
TEST(MotionDetector, EmptyBufferIsNoPictureAndNoMotion) {
  MotionDetector detector(small_grid());
  Frame picture(12, 64, 64, 200);
  EXPECT_FALSE(picture.detect(detector));
  EXPECT_FALSE(detector.detect_motion(picture.bytes.data(), 0, picture.stride, picture.format))
      << "a cursor-only buffer";
  EXPECT_FALSE(picture.detect(detector)) << "compared with the last picture, not with the empty buffer";
}

// Stretching 160 columns over 100 pixels by c * 100 / 160 would put columns 0 to 3 on pixels 0, 0,
// 1, 1, and two changed pixels would count as four samples.
TEST(MotionDetector, NarrowFrameIsSampledOnItsOwnWidth) {
  // 100 pixels under 160 columns: one column per pixel, none sampled twice,
  // so two changed pixels stay two changed samples.
  MotionDetector detector(MotionSettings{});
  Frame first(12, 100, 90);
  EXPECT_FALSE(first.detect(detector));
  Frame second = first;
  second.at(1, 0) = 0;
  second.at(4 + 1, 0) = 0;
  EXPECT_FALSE(second.detect(detector));
  // Going back to the first frame changes the same two samples again, still below three, and makes
  // it the reference. The third frame then differs in three samples; against the second it would
  // differ in one.
  EXPECT_FALSE(first.detect(detector));
  Frame third = second;
  third.at(8 + 1, 0) = 0;
  EXPECT_TRUE(third.detect(detector));
}

// The size passed in is 8192 of 16384 bytes, which covers rows 0 to 31. The changed column crosses
// the sampled rows 32, 40, 48 and 56, four samples that would be motion if they were read.
TEST(MotionDetector, SamplesPastTheSizeReadAsZero) {
  MotionDetector detector(small_grid());
  Frame first(12, 64, 64, 0);
  const std::size_t half = first.bytes.size() / 2;
  EXPECT_FALSE(detector.detect_motion(first.bytes.data(), half, first.stride, first.format));
  Frame second(12, 64, 64, 0);
  for (std::size_t y = 32; y < 64; ++y) second.at(1, y) = 255;  // only in the cut-off half
  EXPECT_FALSE(detector.detect_motion(second.bytes.data(), half, second.stride, second.format));
}

// Environment variables belong to the whole process, so they are cleared before a test, against
// values from the shell, and after it, against leaks into later tests.
class GateSettingsTest : public ::testing::Test {
 protected:
  // A variable that a test sets must be listed here, or its value outlives the test.
  static constexpr const char* kNames[] = {"QUORVAN_KEEPALIVE_DISABLE", "QUORVAN_THROTTLE_DISABLE",
                                           "QUORVAN_MOTION_COLS",       "QUORVAN_MOTION_ROWS",
                                           "QUORVAN_MOTION_PIXDIFF",    "QUORVAN_MOTION_MINCHANGED"};
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
  // Null removes the variable, while an empty string leaves it set but empty; the tables try both.
  // The final 1 lets a row overwrite the value of the row before.
  static void set(const char* name, const char* value) {
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
};

// Relies on SetUp having removed the variables, so these are the values used when nothing is set.
TEST_F(GateSettingsTest, Defaults) {
  const GateSettings settings = read_gate_settings();
  EXPECT_TRUE(settings.keepalive_enabled);
  EXPECT_TRUE(settings.throttle_enabled);
  EXPECT_EQ(settings.motion.columns, 160);
  EXPECT_EQ(settings.motion.rows, 90);
  EXPECT_EQ(settings.motion.pixel_difference, 24);
  EXPECT_EQ(settings.motion.changed_samples, 3);
}

// The variables disable, so the result is inverted: unset, empty and "0" keep the feature on,
// while "1" and even "yes" turn it off.
TEST_F(GateSettingsTest, Switches) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    set("QUORVAN_KEEPALIVE_DISABLE", c.value);
    set("QUORVAN_THROTTLE_DISABLE", c.value);
    // Read again for each row: a result cached from the first call would fail the later rows.
    const GateSettings settings = read_gate_settings();
    EXPECT_EQ(settings.keepalive_enabled, c.enabled) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(settings.throttle_enabled, c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// Leading blanks, a sign and trailing text are accepted, as in "12x" giving 12. Text without a
// number, or one too large for an int, gives the default instead of a limit. A number that parses
// is raised to at least 8 for the grid and 1 for the thresholds, so "4" becomes 8, 8, 4, 4.
TEST_F(GateSettingsTest, MotionNumbersReadLikeStoiAndAreClamped) {
  const struct {
    const char* value;
    int columns;
    int rows;
    int pixdiff;
    int minchanged;
  } cases[] = {
      {"4", 8, 8, 4, 4},    {"abc", 160, 90, 24, 3},  {"12x", 12, 12, 12, 12},
      {"", 160, 90, 24, 3}, {"  20", 20, 20, 20, 20}, {"+9", 9, 9, 9, 9},
      {"0", 8, 8, 1, 1},    {"-5", 8, 8, 1, 1},       {"99999999999", 160, 90, 24, 3},
  };
  for (const auto& c : cases) {
    // The four variables get the same text, so one row shows where their lower limits and defaults
    // differ.
    for (const char* name :
         {"QUORVAN_MOTION_COLS", "QUORVAN_MOTION_ROWS", "QUORVAN_MOTION_PIXDIFF", "QUORVAN_MOTION_MINCHANGED"}) {
      set(name, c.value);
    }
    const MotionSettings motion = read_gate_settings().motion;
    EXPECT_EQ(motion.columns, c.columns) << c.value;
    EXPECT_EQ(motion.rows, c.rows) << c.value;
    EXPECT_EQ(motion.pixel_difference, c.pixdiff) << c.value;
    EXPECT_EQ(motion.changed_samples, c.minchanged) << c.value;
  }
}

// One second divided by the rate and rounded down, so 3 gives 333333333. A rate of 0 is treated as
// 1. Above 1000000000 the quotient would be 0, and a deadline moved by a zero period would stand
// still.
TEST(Pacing, FramePeriodIsWholeNanoseconds) {
  EXPECT_EQ(frame_period(10), nanoseconds(100000000));
  EXPECT_EQ(frame_period(3), nanoseconds(333333333));
  EXPECT_EQ(frame_period(1), nanoseconds(1000000000));
  EXPECT_EQ(frame_period(0), nanoseconds(1000000000));
  EXPECT_EQ(frame_period(1000000000), nanoseconds(1));
  EXPECT_EQ(frame_period(1000000001), nanoseconds(1)) << "never a zero period";
  EXPECT_EQ(frame_period(2147483647), nanoseconds(1));
}

// The next deadline is one period after the old one unless that has already passed; then it is one
// period after now. At 350 ms late that gives 450, not the missed 100, 200 and 300. Landing
// exactly on the next tick does not count as passed.
TEST(Pacing, LatePacerSkipsAheadInsteadOfCatchingUp) {
  const SteadyTime d{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const struct {
    const char* name;
    SteadyTime now;
    SteadyTime next;
  } cases[] = {
      {"on time", d + milliseconds(1), d + period},
      {"late by less than a period", d + milliseconds(90), d + period},
      {"exactly at the next tick", d + period, d + period},
      {"late by more than a period", d + milliseconds(350), d + milliseconds(450)},
  };
  for (const auto& c : cases) EXPECT_EQ(advance_deadline(d, c.now, period), c.next) << c.name;
}

// The limit itself passes: with a period of 100 ms, a gap of 99 is dropped and a gap of 100 is
// not. The first-frame row has a default SteadyTime as its last delivery, 1000 seconds earlier.
TEST(Throttle, DropsFramesCloserThanOnePeriodToTheLastDelivery) {
  const SteadyTime last{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const struct {
    const char* name;
    bool enabled;
    SteadyTime last;
    SteadyTime now;
    bool drop;
  } cases[] = {
      {"first frame", true, SteadyTime{}, last, false},
      {"30 ms after", true, last, last + milliseconds(30), true},
      {"99 ms after", true, last, last + milliseconds(99), true},
      {"one period after", true, last, last + period, false},
      {"throttle off", false, last, last + milliseconds(30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(throttle_drops(c.enabled, c.last, c.now, period), c.drop) << c.name;
}

// The pacer's decisions replayed on a made-up timeline: frames arrive at the
// given times, a new frame wakes the pacer, and every delivery happens
// exactly when it is due.
struct PacedDelivery {
  SteadyTime at;
  int frame;  // index into the arrivals
  // False for a repeat of a frame that already went out.
  bool fresh;
};

// Takes whichever comes first, the next arrival or the next due time, and stops once the due time
// lies after end. Arrivals must be in ascending order. With a period of 100 ms and one arrival at
// 37, the repeat tick at 100 loses to the arrival, and the frame goes out at 37.
std::vector<PacedDelivery> replay(const std::vector<SteadyTime>& arrivals, SteadyTime start, SteadyTime end,
                                  nanoseconds period) {
  PacerSchedule schedule(period, start);
  std::vector<PacedDelivery> out;
  SteadyTime now = start;
  // An index into arrivals, or -1 while no new frame waits.
  int pending = -1;
  std::size_t next_arrival = 0;
  int last_frame = -1;
  for (;;) {
    // Asked again after each arrival, since a waiting frame can be due sooner than a repeat. The
    // schedule may name a time already past, and max keeps the timeline from running backwards.
    const SteadyTime due = std::max(now, schedule.due(pending >= 0));
    if (next_arrival < arrivals.size() && arrivals[next_arrival] <= due) {
      // The newest frame replaces one still waiting.
      now = std::max(now, arrivals[next_arrival]);
      // Overwriting the index drops the frame that was waiting; it never appears in the result.
      pending = static_cast<int>(next_arrival++);
      continue;
    }
    if (due > end) return out;
    now = due;
    if (pending >= 0) {
      out.push_back({now, pending, true});
      // Must follow each delivery, as it moves the schedule's next due time.
      schedule.delivered(now);
      last_frame = pending;
      pending = -1;
    } else if (last_frame >= 0) {
      out.push_back({now, last_frame, false});
      schedule.delivered(now);
    } else {
      // Nothing has gone out yet, so there is nothing to repeat. The schedule still has to be
      // moved on, or due() would name the same tick again and the loop would not advance.
      schedule.idle(now);
    }
  }
}

// Jitter is added to even entries and taken from odd ones: first 37, interval 100 and jitter 8
// give 45, 129, 245, 329. The times stay ascending, as replay() needs, while twice the jitter is
// less than the interval.
std::vector<SteadyTime> every(SteadyTime first, nanoseconds interval, int count, nanoseconds jitter = {}) {
  std::vector<SteadyTime> times;
  for (int i = 0; i < count; ++i) times.push_back(first + i * interval + (i % 2 == 0 ? jitter : -jitter));
  return times;
}

// With fewer than two deliveries the result is the largest duration, so a lower bound on it holds.
nanoseconds closest_spacing(const std::vector<PacedDelivery>& deliveries) {
  nanoseconds closest = nanoseconds::max();
  for (std::size_t i = 1; i < deliveries.size(); ++i)
    closest = std::min(closest, deliveries[i].at - deliveries[i - 1].at);
  return closest;
}

// The arrival counts are chosen so that the last frame comes before end, for example 37 + 96 * 102
// = 9829 ms, because the fresh counts of 97, 80 and 25 need each frame to have time to go out.
TEST(PacerSchedule, NewFramesGoOutWhenTheyArriveAndTheRateHolds) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const SteadyTime end = start + std::chrono::seconds(10);
  const struct {
    const char* name;
    std::vector<SteadyTime> arrivals;
    long fresh;            // deliveries of a new frame; -1: every delivery
    nanoseconds max_hold;  // the longest a new frame waits after it came
  } cases[] = {
      // A compositor held to the target rate, a little slow: every frame goes
      // out, and once its phase drifts past a slot's end, one repeat fills
      // that slot and the next frame waits at most half a period.
      {"source a little slower than the target rate", every(start + milliseconds(37), milliseconds(102), 97), 97,
       period / 2},
      // Uneven: each frame goes out the moment it comes, nothing is repeated.
      {"source at the target rate, uneven", every(start + milliseconds(37), period, 100, milliseconds(8)), -1,
       nanoseconds(0)},
      // Faster: one new frame per slot, the newest at the slot's start.
      {"source at 2.5 times the rate", every(start + milliseconds(37), milliseconds(40), 250), -1, milliseconds(40)},
      // Slower: every frame is handed on, repeats fill the rest.
      {"source at 80 % of the rate", every(start + milliseconds(37), milliseconds(125), 80), 80, period / 2},
      {"source at a quarter of the rate", every(start + milliseconds(37), milliseconds(400), 25), 25, period / 2},
      {"one frame, then a still screen", {start + milliseconds(37)}, 1, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto deliveries = replay(c.arrivals, start, end, period);
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front().at, c.arrivals.front()) << "the first frame waits for no tick";
    EXPECT_GE(closest_spacing(deliveries), period / 2);
    // One delivery per period from the first frame on: the target rate.
    const double seconds = std::chrono::duration<double>(end - deliveries.front().at).count();
    // Ten deliveries a second at a period of 100 ms: a first frame at 37 ms leaves 9.963 s, so
    // about 99.6 are expected.
    EXPECT_NEAR(static_cast<double>(deliveries.size()), seconds * 10, 2.0);
    const auto fresh = std::count_if(deliveries.begin(), deliveries.end(), [](const auto& d) { return d.fresh; });
    // A count of -1 asks for as many fresh deliveries as there are deliveries, so a single repeat
    // fails the case.
    EXPECT_EQ(fresh, c.fresh < 0 ? static_cast<long>(deliveries.size()) : c.fresh);
    for (const auto& d : deliveries) {
      // Repeats are left out because their distance from the arrival grows for as long as the
      // screen stays still.
      if (d.fresh) {
        EXPECT_LE(d.at - c.arrivals[static_cast<std::size_t>(d.frame)], c.max_hold) << "frame " << d.frame;
      }
    }
  }
}

TEST(PacerSchedule, StillScreenIsRepeatedOnePeriodApart) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const auto deliveries = replay({start + milliseconds(37)}, start, start + std::chrono::seconds(2), period);
  ASSERT_GE(deliveries.size(), 19u);
  // Starts at 2 because the first gap is not a full period on the grid: it runs from the frame's
  // arrival at 37 ms to the end of the next slot at 200 ms.
  for (std::size_t i = 2; i < deliveries.size(); ++i) {
    EXPECT_FALSE(deliveries[i].fresh);
    EXPECT_EQ(deliveries[i].at - deliveries[i - 1].at, period) << "repeat " << i;
  }
}

// One schedule is carried through the whole test, so each expectation depends on the deliveries
// before it. Slots end at multiples of 100 ms after start, and delivered() returns how many went
// by without a delivery.
TEST(PacerSchedule, OneDeliveryASlotAndALatePacerKeepsItsGrid) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  PacerSchedule schedule(period, start);
  EXPECT_EQ(schedule.due(false), start + period) << "nothing delivered yet";
  EXPECT_EQ(schedule.due(true), start) << "a first frame goes at once";
  EXPECT_EQ(schedule.delivered(start + milliseconds(10)), 0u);
  EXPECT_EQ(schedule.due(true), start + period) << "the slot had its delivery: the next frame waits for the next one";
  EXPECT_EQ(schedule.due(false), start + 2 * period) << "a repeat at the next slot's end";
  EXPECT_EQ(schedule.delivered(start + 2 * period), 0u);  // that repeat
  EXPECT_EQ(schedule.due(true), start + 2 * period + period / 2) << "half a period after the repeat";
  // A repeat a little late still fills its slot: the next one is due on the
  // grid, not a period after the late one.
  EXPECT_EQ(schedule.delivered(start + 3 * period + milliseconds(3)), 0u);
  EXPECT_EQ(schedule.due(false), start + 4 * period);
  // Late by most of a period: still its slot, but never two deliveries closer
  // than half a period.
  EXPECT_EQ(schedule.delivered(start + 4 * period + milliseconds(90)), 0u);
  // The delivery at 490 ms puts the next one at 540, since half a period after it is later than
  // the grid's 500.
  EXPECT_EQ(schedule.due(false), start + 4 * period + milliseconds(140));
  EXPECT_EQ(schedule.delivered(start + 4 * period + milliseconds(140)), 0u);
  // Far too late: the slots passed over are counted, the grid stays, no burst.
  const SteadyTime late = start + milliseconds(1050);
  EXPECT_EQ(schedule.delivered(late), 5u) << "the slots ending at 600 to 1000 ms got nothing";
  EXPECT_EQ(schedule.due(false), start + milliseconds(1200));
  // The delivery at 1050 ms lies in the slot ending at 1100, so a new frame may go then and a
  // repeat waits for the end of the slot after it, at 1200.
  EXPECT_EQ(schedule.due(true), start + milliseconds(1100)) << "the next slot, not a past one";
}

// In one second about 769 frames fit at 1.3 ms each, which leaves about 231 of the 1000 periods
// missed.
TEST(PacerSchedule, MissedSlotsAndDeliveriesAddUpToTheElapsedPeriods) {
  // A receiver that takes 1.3 periods a frame, with a new frame always
  // waiting: the pacer delivers back to back and counts what it misses.
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(1);
  PacerSchedule schedule(period, start);
  SteadyTime now = start;
  std::uint64_t deliveries = 0;
  std::uint64_t missed = 0;
  while (now < start + std::chrono::seconds(1)) {
    // The due time is usually past already, as the receiver is slower than the period, so max
    // gives now and the deliveries run back to back.
    now = std::max(now, schedule.due(true));
    missed += schedule.delivered(now);
    ++deliveries;
    now += microseconds(1300);
  }
  // Dividing two durations gives a whole number of periods. It uses the final now, which includes
  // the receiver's time for the last frame.
  const auto elapsed = (now - start) / period;
  EXPECT_NEAR(static_cast<double>(deliveries), 1000 / 1.3, 2.0);
  EXPECT_NEAR(static_cast<double>(deliveries + missed), static_cast<double>(elapsed), 2.0);
}

// Thirty periods go by with idle() alone, and the first delivery still reports 0 missed. The
// repeat after it, made exactly when due, misses none either.
TEST(PacerSchedule, SlotsBeforeTheFirstFrameAreNotMissed) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  PacerSchedule schedule(period, start);
  for (int i = 1; i <= 30; ++i) schedule.idle(start + i * period + milliseconds(1));
  const SteadyTime first = start + milliseconds(3050);
  EXPECT_EQ(schedule.delivered(first), 0u);
  EXPECT_LE(schedule.due(false), first + 2 * period);
  EXPECT_EQ(schedule.delivered(schedule.due(false)), 0u);
}

TEST(PacerRateWatch, OneWarningAnEpisodeAndItsEnd) {
  const SteadyTime start{std::chrono::seconds(1000)};
  // The argument is the target rate, so one period is 10 ms in the steps below.
  PacerRateWatch watch(100);
  SteadyTime now = start;
  std::vector<std::string> verdicts;
  // Time and verdicts carry over from one run to the next. A miss takes 20 ms and reports one
  // missed period; since i starts at 0, the first step of a run with misses is one.
  const auto run = [&](int periods, int miss_every) {
    for (int i = 0; i < periods; ++i) {
      now += milliseconds(10);
      const bool miss = miss_every > 0 && i % miss_every == 0;
      if (miss) now += milliseconds(10);
      const auto v = watch.delivered(now, miss ? 1 : 0);
      // Set on the call where an episode begins, not on each late delivery: 300 steps with 60
      // misses add a single entry.
      if (v.behind) {
        verdicts.push_back("behind " + std::to_string(v.behind->periods_missed));
        // With a miss in every fifth step, five deliveries take 60 ms, about 83 a second, which
        // lies between these bounds.
        EXPECT_LT(v.behind->fps_achieved, 100.0);
        EXPECT_GT(v.behind->fps_achieved, 50.0);
      }
      if (v.caught_up) verdicts.push_back("caught_up " + std::to_string(v.caught_up->periods_missed));
    }
  };
  // The first frames set the encoder up: five periods lost to that, and to
  // nothing after, are counted by the caller but no episode.
  (void)watch.delivered(now, 0);
  // A gap of 60 ms is six periods: one delivery and the five missed ones reported with it.
  now += milliseconds(60);
  (void)watch.delivered(now, 5);
  run(300, 0);  // held: nothing
  EXPECT_TRUE(verdicts.empty());
  run(100, 50);  // two missed periods in a second, a stray stall: not an episode
  EXPECT_TRUE(verdicts.empty());
  run(300, 5);  // a fifth of the periods missed, for three seconds
  run(300, 0);  // held again
  ASSERT_EQ(verdicts.size(), 2u);
  // rfind with position 0 matches at the start of the text alone, so this tests the prefix and
  // leaves the number of missed periods open.
  EXPECT_EQ(verdicts[0].rfind("behind ", 0), 0u) << verdicts[0];
  EXPECT_EQ(verdicts[1].rfind("caught_up ", 0), 0u) << verdicts[1];
  EXPECT_FALSE(watch.behind());
  // No steady run follows, so this episode stays open: one more "behind" entry, no "caught_up",
  // and behind() still true.
  run(300, 4);
  EXPECT_EQ(verdicts.size(), 3u) << "a new episode, a new warning";
  EXPECT_TRUE(watch.behind());
}

}  // namespace
}  // namespace zel
