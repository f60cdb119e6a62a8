#include "video/frame_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace zel {
namespace {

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
  Frame(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height, std::uint8_t fill = 100)
      : format(format_of(spa_format, width, height)),
        stride(spa_format == 23 ? width : std::size_t{width} * 4),
        bytes(stride * (spa_format == 23 ? height * 3 / 2 : height), fill) {}
  std::uint8_t& at(std::size_t x_byte, std::size_t y) { return bytes[y * stride + x_byte]; }
  bool detect(MotionDetector& detector) const {
    return detector.detect_motion(bytes.data(), bytes.size(), stride, format);
  }

  VideoFormat format;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

MotionSettings small_grid() {
  MotionSettings settings;
  settings.columns = 8;
  settings.rows = 8;
  return settings;
}

TEST(MotionDetector, Cases) {
  // 64x64 BGRA on an 8x8 grid: samples sit at every 8th pixel, green byte.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> changed;  // (x byte, y) of the second frame
    int delta;
    bool motion;
  };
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
    MotionDetector detector(small_grid());
    Frame first(12, 64, 64);
    EXPECT_FALSE(first.detect(detector)) << c.name << ": the first frame never counts";
    Frame second = first;
    for (const auto& [x, y] : c.changed) second.at(x, y) = static_cast<std::uint8_t>(100 + c.delta);
    EXPECT_EQ(second.detect(detector), c.motion) << c.name;
  }
}

TEST(MotionDetector, Nv12SamplesLumaBytes) {
  MotionDetector detector(small_grid());
  Frame first(23, 64, 64);
  EXPECT_FALSE(first.detect(detector));
  Frame second = first;
  for (std::size_t x : {0u, 8u, 16u}) second.at(x, 0) = 0;
  EXPECT_TRUE(second.detect(detector));
  Frame chroma_only = second;
  for (std::size_t x = 0; x < 64; ++x) chroma_only.at(x, 64) = 0;  // first chroma row
  EXPECT_FALSE(chroma_only.detect(detector));
}

TEST(MotionDetector, SizeChangeResetsTheComparisonForOneFrame) {
  MotionDetector detector(small_grid());
  EXPECT_FALSE(Frame(12, 64, 64, 0).detect(detector));
  EXPECT_FALSE(Frame(12, 32, 4, 255).detect(detector)) << "4 rows: a grid of another size";
  EXPECT_TRUE(Frame(12, 32, 4, 0).detect(detector));
  EXPECT_FALSE(Frame(12, 64, 64, 255).detect(detector)) << "back to the larger grid: compared from the next frame";
  EXPECT_TRUE(Frame(12, 64, 64, 0).detect(detector));
  EXPECT_FALSE(Frame(12, 64, 64, 0).detect(detector));
}

TEST(MotionDetector, UnusableFramesLeaveTheGrid) {
  MotionDetector detector(small_grid());
  Frame still(12, 64, 64, 0);
  EXPECT_FALSE(still.detect(detector));
  Frame bright(12, 64, 64, 255);
  EXPECT_FALSE(detector.detect_motion(bright.bytes.data(), bright.bytes.size(), 0, bright.format));
  EXPECT_FALSE(detector.detect_motion(nullptr, bright.bytes.size(), bright.stride, bright.format));
  EXPECT_FALSE(detector.detect_motion(bright.bytes.data(), bright.bytes.size(), bright.stride, format_of(12, 0, 64)));
  EXPECT_FALSE(
      detector.detect_motion(bright.bytes.data(), bright.bytes.size(), bright.stride, format_of(12, 0x80000000u, 64)))
      << "a width that is negative as an int";
  EXPECT_TRUE(bright.detect(detector)) << "still compared with the last usable frame";
}

TEST(MotionDetector, EmptyBufferIsNoPictureAndNoMotion) {
  MotionDetector detector(small_grid());
  Frame picture(12, 64, 64, 200);
  EXPECT_FALSE(picture.detect(detector));
  EXPECT_FALSE(detector.detect_motion(picture.bytes.data(), 0, picture.stride, picture.format))
      << "a cursor-only buffer";
  EXPECT_FALSE(picture.detect(detector)) << "compared with the last picture, not with the empty buffer";
}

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
  EXPECT_FALSE(first.detect(detector));
  Frame third = second;
  third.at(8 + 1, 0) = 0;
  EXPECT_TRUE(third.detect(detector));
}

TEST(MotionDetector, SamplesPastTheSizeReadAsZero) {
  MotionDetector detector(small_grid());
  Frame first(12, 64, 64, 0);
  const std::size_t half = first.bytes.size() / 2;
  EXPECT_FALSE(detector.detect_motion(first.bytes.data(), half, first.stride, first.format));
  Frame second(12, 64, 64, 0);
  for (std::size_t y = 32; y < 64; ++y) second.at(1, y) = 255;  // only in the cut-off half
  EXPECT_FALSE(detector.detect_motion(second.bytes.data(), half, second.stride, second.format));
}

class GateSettingsTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"QUORVAN_KEEPALIVE_DISABLE", "QUORVAN_THROTTLE_DISABLE",
                                           "QUORVAN_MOTION_COLS",       "QUORVAN_MOTION_ROWS",
                                           "QUORVAN_MOTION_PIXDIFF",    "QUORVAN_MOTION_MINCHANGED"};
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
  static void set(const char* name, const char* value) {
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
};

TEST_F(GateSettingsTest, Defaults) {
  const GateSettings settings = read_gate_settings();
  EXPECT_TRUE(settings.keepalive_enabled);
  EXPECT_TRUE(settings.throttle_enabled);
  EXPECT_EQ(settings.motion.columns, 160);
  EXPECT_EQ(settings.motion.rows, 90);
  EXPECT_EQ(settings.motion.pixel_difference, 24);
  EXPECT_EQ(settings.motion.changed_samples, 3);
}

TEST_F(GateSettingsTest, Switches) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    set("QUORVAN_KEEPALIVE_DISABLE", c.value);
    set("QUORVAN_THROTTLE_DISABLE", c.value);
    const GateSettings settings = read_gate_settings();
    EXPECT_EQ(settings.keepalive_enabled, c.enabled) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(settings.throttle_enabled, c.enabled) << (c.value ? c.value : "(unset)");
  }
}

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

TEST(Pacing, FramePeriodIsWholeNanoseconds) {
  EXPECT_EQ(frame_period(10), nanoseconds(100000000));
  EXPECT_EQ(frame_period(3), nanoseconds(333333333));
  EXPECT_EQ(frame_period(1), nanoseconds(1000000000));
  EXPECT_EQ(frame_period(0), nanoseconds(1000000000));
  EXPECT_EQ(frame_period(1000000000), nanoseconds(1));
  EXPECT_EQ(frame_period(1000000001), nanoseconds(1)) << "never a zero period";
  EXPECT_EQ(frame_period(2147483647), nanoseconds(1));
}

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

}  // namespace
}  // namespace zel
