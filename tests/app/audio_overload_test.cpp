#include "app/audio_overload.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(AudioOverloadCheck, WarnsFromOneTenthOfAPercentOfTheNewSamples) {
  AudioOverloadCheck check;
  const auto loud = check.update(10000, 20);
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->clipped_samples, 20u);
  EXPECT_EQ(loud->total_samples, 10000u);
  EXPECT_DOUBLE_EQ(loud->percent, 0.2);

  EXPECT_FALSE(check.update(20000, 25));  // 5 of 10000 new: 0.05 %
  EXPECT_FALSE(check.update(20000, 99));  // no new samples: no verdict
  // The baseline moves on even without a verdict.
  const auto later = check.update(30000, 109);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->clipped_samples, 10u);
  EXPECT_DOUBLE_EQ(later->percent, 0.1);
}

TEST(AudioOverloadCheck, TwoChannelsCanExceedOneHundredPercent) {
  AudioOverloadCheck check;
  const auto all = check.update(1000, 2000);
  ASSERT_TRUE(all);
  EXPECT_DOUBLE_EQ(all->percent, 200.0);
}

}  // namespace
}  // namespace zel
