/*
 * Writes synthetic pictures through JpegSnapshotWriter and decodes the resulting files, so the
 * checks cover the stored pixels as well as the return values. make_picture turns four coloured
 * quadrants into a YUV420P frame, write() stores it in a temporary directory, and sample_quadrants
 * picks the colours back out of the decoded RGB. Where CapturedEvents is used, it is set up before
 * the writer, and its counts show how often the encoder was opened.
 */
#include "encode/jpeg_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

extern "C" {
#include <libavutil/frame.h>
}

#include "encode/libav_handles.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"

namespace zel {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A YUV420P picture as the H.264 encoder keeps it, showing `colours`.
FramePtr make_picture(const test::Quadrants& colours) {
  FramePtr picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = kWidth;
  picture->height = kHeight;
  // Format, width and height must be set before this call, which sizes the planes from them.
  // Callers assert on the null returned when it fails.
  if (av_frame_get_buffer(picture.get(), 32) < 0) return nullptr;
  // Stride equals width, so the source is tightly packed: 76800 luma bytes, then two chroma planes
  // of 160 x 120 = 19200 bytes.
  const std::string i420 = test::make_frame(test::kI420, kWidth, kHeight, kWidth, colours);
  const auto* plane = reinterpret_cast<const std::uint8_t*>(i420.data());
  for (int p = 0; p < 3; ++p) {
    const int width = p == 0 ? kWidth : kWidth / 2;
    const int height = p == 0 ? kHeight : kHeight / 2;
    for (int y = 0; y < height; ++y) {
      // Copied row by row because alignment may make linesize larger than the row; one block copy
      // would then shear the picture.
      std::memcpy(picture->data[p] + y * picture->linesize[p], plane + y * width, static_cast<std::size_t>(width));
    }
    plane += width * height;
  }
  return picture;
}

TEST(JpegSnapshotWriter, ReplacesTheFileWithThePicture) {
  test::CapturedEvents events;
  test::TempDir dir;
  const std::string path = dir.file("screen.jpg");
  JpegSnapshotWriter writer(kWidth, kHeight, 10);
  // One writer and one path serve both pictures. A stale file would fail the second pass: top-left
  // goes from (255,0,0) to (255,0,255), far beyond the tolerance of 48.
  for (const test::Quadrants& colours : {test::kPrimaries, test::kSecondaries}) {
    FramePtr picture = make_picture(colours);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(writer.write(path, *picture));
    EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);  // the H.264 path reads it next
    std::string errors;
    const auto frames = test::decode_rgb_frames(path, kWidth, kHeight, &errors);
    ASSERT_EQ(frames.size(), 1u) << errors;
    const test::Quadrants seen = test::sample_quadrants(frames[0], kWidth, kHeight);
    for (std::size_t q = 0; q < 4; ++q) EXPECT_TRUE(test::close_to(seen[q], colours[q], 48)) << test::describe(seen);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const auto ready = events.named("encoder.jpeg.ready");
  ASSERT_EQ(ready.size(), 1u);  // opened once, for the first picture
  EXPECT_EQ(ready[0]["width"], kWidth);
  EXPECT_EQ(ready[0]["height"], kHeight);
}

// The encoder's planes are limited range; the JPEG holds them expanded, so
// every decoder shows true black and white and an unsquashed grey ramp.
TEST(JpegSnapshotWriter, HoldsFullRangePixels) {
  test::TempDir dir;
  const std::string path = dir.file("screen.jpg");
  JpegSnapshotWriter writer(kWidth, kHeight, 10);
  // Unexpanded luma would miss the tolerance of 2: black is stored as 16, white as 235 and grey 17
  // as 31.
  constexpr test::Quadrants kLevels = {{{0, 0, 0}, {255, 255, 255}, {17, 17, 17}, {128, 128, 128}}};
  FramePtr picture = make_picture(kLevels);
  ASSERT_TRUE(picture);
  ASSERT_TRUE(writer.write(path, *picture));

  const auto probed = test::ffprobe(path, "-show_streams", "stream=pix_fmt,color_range")["streams"];
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].value("pix_fmt", ""), "yuvj420p");
  std::string errors;
  const auto frames = test::decode_rgb_frames(path, kWidth, kHeight, &errors);
  ASSERT_EQ(frames.size(), 1u) << errors;
  const test::Quadrants seen = test::sample_quadrants(frames[0], kWidth, kHeight);
  for (std::size_t q = 0; q < 4; ++q) EXPECT_TRUE(test::close_to(seen[q], kLevels[q], 2)) << test::describe(seen);
}

// A failed file step loses that snapshot only; an encoder that cannot open
// is not tried again for every packet.
TEST(JpegSnapshotWriter, FailuresAreQuietAndNotRetried) {
  test::CapturedEvents events;
  test::TempDir dir;
  FramePtr picture = make_picture(test::kPrimaries);
  ASSERT_TRUE(picture);

  JpegSnapshotWriter writer(kWidth, kHeight, 0);
  // Nothing here creates the "missing" directory, so this write fails. The next one succeeds on
  // the same writer, with a single ready event for both.
  EXPECT_FALSE(writer.write(dir.file("missing/screen.jpg"), *picture));
  EXPECT_TRUE(writer.write(dir.file("screen.jpg"), *picture));
  EXPECT_EQ(events.count("encoder.jpeg.ready"), 1u);

  JpegSnapshotWriter unusable(-1, -1, 10);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(unusable.write(dir.file("never.jpg"), *picture));
  EXPECT_FALSE(std::filesystem::exists(dir.file("never.jpg")));
  EXPECT_EQ(events.count("encoder.jpeg.open_failed"), 1u);
  // Five write calls, failed and successful, have used this same frame by now.
  EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
}

}  // namespace
}  // namespace zel
