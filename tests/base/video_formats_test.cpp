#include "base/video_formats.h"

#include <gtest/gtest.h>

#include "video/video_format.h"

namespace zel {
namespace {

// The names are event field values, and the pixel formats decide how the
// encoder reads the bytes: a swapped pair would turn red into blue.
TEST(VideoFormats, EachSpaCodeHasItsNameAndPixelFormat) {
  const struct {
    std::uint32_t code;
    const char* name;
    AVPixelFormat pixel_format;
  } cases[] = {
      {kSpaI420, "I420", AV_PIX_FMT_YUV420P}, {kSpaYuy2, "YUY2", AV_PIX_FMT_YUYV422},
      {kSpaRgbx, "RGBx", AV_PIX_FMT_RGB0},    {kSpaBgrx, "BGRx", AV_PIX_FMT_BGR0},
      {kSpaRgba, "RGBA", AV_PIX_FMT_RGBA},    {kSpaBgra, "BGRA", AV_PIX_FMT_BGRA},
      {kSpaNv12, "NV12", AV_PIX_FMT_NV12},
  };
  for (const auto& c : cases) {
    const RawVideoFormat* format = find_raw_video_format(c.code);
    ASSERT_NE(format, nullptr) << c.name;
    EXPECT_EQ(format->pixel_format, c.pixel_format) << c.name;
    EXPECT_EQ(video_format_name(c.code), c.name);
  }
}

TEST(VideoFormats, OtherCodesAreNotTaken) {
  for (const std::uint32_t code : {0u, 1u, 5u, 24u, 0xffffffffu}) {
    EXPECT_EQ(find_raw_video_format(code), nullptr) << code;
    EXPECT_EQ(video_format_name(code), "other") << code;
  }
}

}  // namespace
}  // namespace zel
