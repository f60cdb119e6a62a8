#include "encode/frame_converter.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "tests/encode/synthetic_frames.h"
#include "tests/support/process.h"

namespace zel {
namespace {

constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 720;

struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using Picture = std::unique_ptr<AVFrame, FrameFree>;
struct SwsFree {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};

Picture make_picture(int width, int height) {
  Picture picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = width;
  picture->height = height;
  if (av_frame_get_buffer(picture.get(), 32) < 0) return nullptr;
  return picture;
}

// One frame in a layout the consumer hands over: rows `stride` apart, NV12's
// chroma after the luma plane with the same stride.
struct RawFrame {
  AVPixelFormat format;
  int width;
  int height;
  std::size_t stride;
  std::string bytes;

  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }
};

// The committed desktop frame, converted by ffmpeg into `format` with tight rows.
RawFrame desktop_frame(AVPixelFormat format) {
  const std::string png = std::string(ZEL_TEST_SOURCE_DIR) + "/tests/encode/data/desktop-1280x720.png";
  const test::ProcessResult result = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", png, "-f",
                                                        "rawvideo", "-pix_fmt", av_get_pix_fmt_name(format), "-"});
  const std::size_t stride = format == AV_PIX_FMT_NV12 ? kDesktopWidth : kDesktopWidth * 4;
  return RawFrame{format, kDesktopWidth, kDesktopHeight, stride, result.out};
}

// libswscale straight from the source layout, the encoder's old path and the reference.
Picture swscale(const RawFrame& frame, int width, int height, int flags) {
  std::unique_ptr<SwsContext, SwsFree> scaler(sws_getContext(frame.width, frame.height, frame.format, width, height,
                                                             AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr));
  Picture picture = make_picture(width, height);
  if (!scaler || !picture) return nullptr;
  const std::uint8_t* planes[4] = {frame.data(), nullptr, nullptr, nullptr};
  int line_sizes[4] = {static_cast<int>(frame.stride), 0, 0, 0};
  if (frame.format == AV_PIX_FMT_NV12) {
    planes[1] = frame.data() + frame.stride * static_cast<std::size_t>(frame.height);
    line_sizes[1] = static_cast<int>(frame.stride);
  }
  if (sws_scale(scaler.get(), planes, line_sizes, 0, frame.height, picture->data, picture->linesize) < 1) {
    return nullptr;
  }
  return picture;
}

Picture converted(const RawFrame& frame, int width, int height) {
  FrameConverter converter;
  Picture picture = make_picture(width, height);
  if (!picture || !converter.configure(frame.format, frame.width, frame.height, width, height)) return nullptr;
  if (converter.bytes_read(frame.stride) > frame.bytes.size()) return nullptr;
  if (converter.convert(frame.data(), frame.bytes.size(), frame.stride, *picture) != height) return nullptr;
  return picture;
}

// Luma PSNR, capped at 60 dB: beyond that the pictures differ only by rounding.
double luma_psnr(const AVFrame& a, const AVFrame& b) {
  double squared = 0;
  for (int y = 0; y < a.height; ++y) {
    const std::uint8_t* row_a = a.data[0] + static_cast<std::ptrdiff_t>(y) * a.linesize[0];
    const std::uint8_t* row_b = b.data[0] + static_cast<std::ptrdiff_t>(y) * b.linesize[0];
    for (int x = 0; x < a.width; ++x) {
      const double d = row_a[x] - row_b[x];
      squared += d * d;
    }
  }
  if (squared == 0) return 60;
  const double mse = squared / (static_cast<double>(a.width) * a.height);
  return std::min(60.0, 10 * std::log10(255.0 * 255.0 / mse));
}

constexpr int kReferenceFlags = SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

struct QualityCase {
  AVPixelFormat format;
  int width;
  int height;
};

// Screen content (text, thin lines, flat colours) scaled to several sizes keeps
// at least the luma quality of libswscale's bilinear scaler.
TEST(FrameConverter, ScreenContentKeepsTheQualityOfBilinearSwscale) {
  for (const AVPixelFormat format : {AV_PIX_FMT_BGR0, AV_PIX_FMT_RGBA, AV_PIX_FMT_NV12}) {
    const RawFrame frame = desktop_frame(format);
    ASSERT_EQ(frame.bytes.size(), format == AV_PIX_FMT_NV12 ? 1280u * 720 * 3 / 2 : 1280u * 720 * 4);
    // Down by 1.5 (as 1920x1080 to 1280x720), 1.8, 2 and 3, the same size, and up.
    for (const auto& [width, height] :
         {std::pair{854, 480}, {700, 400}, {640, 360}, {426, 240}, {1280, 720}, {1366, 768}, {1920, 1080}}) {
      const Picture reference = swscale(frame, width, height, kReferenceFlags);
      const Picture bilinear = swscale(frame, width, height, SWS_BILINEAR);
      const Picture ours = converted(frame, width, height);
      ASSERT_TRUE(reference && bilinear && ours) << width << "x" << height;
      const double ours_db = luma_psnr(*ours, *reference);
      const double bilinear_db = luma_psnr(*bilinear, *reference);
      EXPECT_GE(ours_db, bilinear_db - 0.3)
          << av_get_pix_fmt_name(format) << " to " << width << "x" << height << ": " << ours_db << " dB against "
          << bilinear_db << " dB for libswscale bilinear";
    }
  }
}

// Y, U and V at the centre of each flat quadrant, where the filter does not matter.
std::array<int, 12> quadrant_yuv(const AVFrame& picture) {
  std::array<int, 12> values{};
  for (int q = 0; q < 4; ++q) {
    const int x = q % 2 == 0 ? picture.width / 4 : picture.width * 3 / 4;
    const int y = q < 2 ? picture.height / 4 : picture.height * 3 / 4;
    values[static_cast<std::size_t>(q * 3)] = picture.data[0][y * picture.linesize[0] + x];
    values[static_cast<std::size_t>(q * 3 + 1)] = picture.data[1][y / 2 * picture.linesize[1] + x / 2];
    values[static_cast<std::size_t>(q * 3 + 2)] = picture.data[2][y / 2 * picture.linesize[2] + x / 2];
  }
  return values;
}

struct ColourCase {
  std::uint32_t spa_format;
  AVPixelFormat format;
  std::size_t row_padding;
};

// Byte order, colour matrix (BT.601) and range (limited) agree with libswscale
// for every format the consumer negotiates, at the same size and scaled.
TEST(FrameConverter, ColoursMatchSwscaleForEveryNegotiatedFormat) {
  for (const ColourCase& c : {ColourCase{test::kBgrx, AV_PIX_FMT_BGR0, 0}, ColourCase{test::kBgra, AV_PIX_FMT_BGRA, 64},
                              ColourCase{test::kRgbx, AV_PIX_FMT_RGB0, 32}, ColourCase{test::kRgba, AV_PIX_FMT_RGBA, 0},
                              ColourCase{test::kNv12, AV_PIX_FMT_NV12, 128}}) {
    for (const test::Quadrants& colours : {test::kPrimaries, test::kSecondaries}) {
      const std::size_t stride = test::min_stride(c.spa_format, 640) + c.row_padding;
      const RawFrame frame{c.format, 640, 360, stride, test::make_frame(c.spa_format, 640, 360, stride, colours)};
      for (const auto& [width, height] : {std::pair{640, 360}, {320, 180}, {1280, 720}}) {
        const Picture reference = swscale(frame, width, height, SWS_BILINEAR);
        const Picture ours = converted(frame, width, height);
        ASSERT_TRUE(reference && ours);
        const std::array<int, 12> expected = quadrant_yuv(*reference);
        const std::array<int, 12> seen = quadrant_yuv(*ours);
        for (std::size_t i = 0; i < seen.size(); ++i) {
          EXPECT_NEAR(seen[i], expected[i], 2) << av_get_pix_fmt_name(c.format) << " to " << width << "x" << height
                                               << ", quadrant " << i / 3 << ", plane "
                                               << "YUV"[i % 3];
        }
      }
    }
  }
}

// The whole source converted to I420 at once, by the libyuv call for its format.
Picture whole_i420(const RawFrame& frame) {
  Picture i420 = make_picture(frame.width, frame.height);
  if (!i420) return nullptr;
  const int stride = static_cast<int>(frame.stride);
  const int result =
      frame.format == AV_PIX_FMT_NV12
          ? libyuv::NV12ToI420(frame.data(), stride,
                               frame.data() + frame.stride * static_cast<std::size_t>(frame.height), stride,
                               i420->data[0], i420->linesize[0], i420->data[1], i420->linesize[1], i420->data[2],
                               i420->linesize[2], frame.width, frame.height)
      : frame.format == AV_PIX_FMT_RGBA
          ? libyuv::ABGRToI420(frame.data(), stride, i420->data[0], i420->linesize[0], i420->data[1], i420->linesize[1],
                               i420->data[2], i420->linesize[2], frame.width, frame.height)
          : libyuv::ARGBToI420(frame.data(), stride, i420->data[0], i420->linesize[0], i420->data[1], i420->linesize[1],
                               i420->data[2], i420->linesize[2], frame.width, frame.height);
  if (result != 0) return nullptr;
  return i420;
}

// The whole source converted to I420 at once and then scaled in one call:
// what the converter gives when it works band by band.
Picture whole_then_scaled(const RawFrame& frame, int width, int height) {
  Picture i420 = whole_i420(frame);
  Picture picture = make_picture(width, height);
  if (!i420 || !picture) return nullptr;
  std::unique_ptr<SwsContext, SwsFree> scaler(sws_getContext(frame.width, frame.height, AV_PIX_FMT_YUV420P, width,
                                                             height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                                             nullptr));
  if (!scaler) return nullptr;
  if (sws_scale(scaler.get(), i420->data, i420->linesize, 0, frame.height, picture->data, picture->linesize) !=
      height) {
    return nullptr;
  }
  return picture;
}

std::string first_difference(const AVFrame& a, const AVFrame& b) {
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
    const int bytes = plane == 0 ? a.width : (a.width + 1) / 2;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < bytes; ++x) {
        const int p = a.data[plane][y * a.linesize[plane] + x];
        const int q = b.data[plane][y * b.linesize[plane] + x];
        if (p != q) {
          return "plane " + std::to_string(plane) + " row " + std::to_string(y) + " column " + std::to_string(x) +
                 ": " + std::to_string(p) + " against " + std::to_string(q);
        }
      }
    }
  }
  return "none";
}

// The whole source converted to I420 and halved in one call.
Picture whole_then_halved(const RawFrame& frame) {
  Picture i420 = whole_i420(frame);
  Picture picture = make_picture(frame.width / 2, frame.height / 2);
  if (!i420 || !picture) return nullptr;
  if (libyuv::I420Scale(i420->data[0], i420->linesize[0], i420->data[1], i420->linesize[1], i420->data[2],
                        i420->linesize[2], frame.width, frame.height, picture->data[0], picture->linesize[0],
                        picture->data[1], picture->linesize[1], picture->data[2], picture->linesize[2], frame.width / 2,
                        frame.height / 2, libyuv::kFilterBilinear) != 0) {
    return nullptr;
  }
  return picture;
}

bool same_pixels(const AVFrame& a, const AVFrame& b) {
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
    const int bytes = plane == 0 ? a.width : (a.width + 1) / 2;
    for (int y = 0; y < rows; ++y) {
      if (std::memcmp(a.data[plane] + static_cast<std::ptrdiff_t>(y) * a.linesize[plane],
                      b.data[plane] + static_cast<std::ptrdiff_t>(y) * b.linesize[plane],
                      static_cast<std::size_t>(bytes)) != 0) {
        return false;
      }
    }
  }
  return true;
}

// The conversion before libswscale goes band by band, so that no I420 copy of
// the whole source is kept; the picture must not differ by a single byte,
// whether shrinking or enlarging, and on a source of odd height.
TEST(FrameConverter, BandedConversionGivesTheWholePictureExactly) {
  for (const AVPixelFormat format : {AV_PIX_FMT_BGR0, AV_PIX_FMT_NV12}) {
    RawFrame frame = desktop_frame(format);
    for (const int source_height : {kDesktopHeight, kDesktopHeight - 27}) {
      if (format == AV_PIX_FMT_NV12 && source_height != kDesktopHeight) continue;  // chroma sits at stride x 720
      frame.height = source_height;
      for (const auto& [width, height] : {std::pair{854, 480}, {1000, 333}, {1366, 768}}) {
        const Picture expected = whole_then_scaled(frame, width, height);
        const Picture ours = converted(frame, width, height);
        ASSERT_TRUE(expected && ours);
        EXPECT_TRUE(same_pixels(*ours, *expected)) << av_get_pix_fmt_name(format) << " " << frame.width << "x"
                                                   << source_height << " to " << width << "x" << height;
      }
    }
  }
}

// Halving goes band by band as well (1280x720 to 640x360 ends on a band of
// 16 rows), byte for byte the picture halved whole.
TEST(FrameConverter, BandedHalvingGivesTheWholePictureExactly) {
  for (const AVPixelFormat format : {AV_PIX_FMT_BGR0, AV_PIX_FMT_RGBA, AV_PIX_FMT_NV12}) {
    const RawFrame frame = desktop_frame(format);
    const Picture expected = whole_then_halved(frame);
    const Picture ours = converted(frame, kDesktopWidth / 2, kDesktopHeight / 2);
    ASSERT_TRUE(expected && ours);
    EXPECT_TRUE(same_pixels(*ours, *expected))
        << av_get_pix_fmt_name(format) << ": " << first_difference(*ours, *expected);
  }
}

}  // namespace
}  // namespace zel
