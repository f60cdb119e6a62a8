// Output sizes: what libx264 cannot take is refused with its rule before the
// codec is opened; what it can take opens.
#include "encode/output_size.h"

#include <gtest/gtest.h>

#include "encode/h264_encoder.h"
#include "tests/support/captured_events.h"

namespace zel {
namespace {

// These texts are compared whole with the event's rule field, so rewording a rule means changing
// it here too.
constexpr const char* kRange = "width and height must each be from 2 to 16384";
constexpr const char* kEven = "width and height must be even";
constexpr const char* kPicture = "8 x (width + 128) x (height + 128) must stay below 2147483647";

// The range rule comes before the even rule: 1x1 breaks both and reports kRange. 16384x16130 is
// even and in range, but 8 x 16512 x 16258 = 2147616768 is over the picture limit.
TEST(OutputSize, RefusedSizesNameTheirRuleAndNeverReachTheCodec) {
  const struct {
    int width;
    int height;
    const char* rule;
  } cases[] = {
      {1281, 721, kEven}, {1280, 721, kEven},       {1281, 720, kEven},       {3, 2, kEven},       {0, 720, kRange},
      {1280, 0, kRange},  {-2, 720, kRange},        {1, 1, kRange},           {16386, 16, kRange}, {16, 16386, kRange},
      {32768, 2, kRange}, {16384, 16130, kPicture}, {16384, 16384, kPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.width = c.width;
    config.height = c.height;
    EXPECT_FALSE(encoder.init(config));
    events.restore();
    const auto refused = events.first("encoder.size_unsupported");
    // Stops here if the event is absent, since the field lookups below need an object.
    ASSERT_TRUE(refused.is_object()) << testing::PrintToString(events.names());
    EXPECT_EQ(refused["level"], "error");
    EXPECT_EQ(refused["width"], c.width);
    EXPECT_EQ(refused["height"], c.height);
    EXPECT_EQ(refused["rule"], c.rule);
    // A zero count tells a refusal by size from a codec that was tried and failed to open.
    EXPECT_EQ(events.count("encoder.open_failed"), 0u);
  }
}

TEST(OutputSize, TheLargestAndSmallestSizesOpenLibx264) {
  // The longest side is paired with 16 to reach the range limit in each direction while the
  // picture stays small enough to open.
  for (const auto& [width, height] : {std::pair{2, 2}, {1280, 720}, {16384, 16}, {16, 16384}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    // Null means that no rule is broken.
    EXPECT_EQ(output_size_problem(width, height), nullptr);
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.width = width;
    config.height = height;
    EXPECT_TRUE(encoder.init(config));
    events.restore();
    EXPECT_EQ(events.count("encoder.initialized"), 1u) << testing::PrintToString(events.names());
  }
  // Just inside libavcodec's picture limit (too large to open in a test).
  EXPECT_EQ(output_size_problem(16384, 16128), nullptr);
}

}  // namespace
}  // namespace zel
