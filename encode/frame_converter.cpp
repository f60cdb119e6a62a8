#include "encode/frame_converter.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace zel {

namespace {

// libswscale's reads past the last byte of a source: measured up to 32 bytes
// (BGR0 and RGB0 at widths 1-7 and 1919, NV12 30, YUYV422 28, YUV420P 3).
constexpr std::size_t kSwscaleReadsPast = 64;
// Slack after the staging picture, which libswscale reads when enlarging.
constexpr std::size_t kStagingTail = 64;
// Rows converted per band before libswscale scales or libyuv halves them: a
// multiple of 4, so that every band but the last starts on a chroma row, and
// on a chroma row of the halved picture. libswscale keeps the lines it
// still needs from earlier bands itself, so the staging planes hold one band
// (92 KB at 1920 wide) instead of a whole I420 picture at the input size.
constexpr int kBandRows = 32;

// Must agree with the switch in to_i420: a format accepted here but missing there would configure
// well and then fail on every frame.
bool libyuv_converts(int pix_fmt) {
  switch (pix_fmt) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_NV12: return true;
    default: return false;
  }
}

// Rounds up to a multiple of 32: 1366 becomes 1376, while 1920 stays as it is.
std::size_t align32(std::size_t value) { return (value + 31) & ~static_cast<std::size_t>(31); }

SwsContext* bilinear_scaler(int input_width, int input_height, int pix_fmt, int output_width, int output_height) {
  return sws_getContext(input_width, input_height, static_cast<AVPixelFormat>(pix_fmt), output_width, output_height,
                        AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
}

}  // namespace

// Sets stream metadata only; no sample changes. The BT.601 matrix and limited range match what
// libyuv's ARGBToI420 and ABGRToI420 write, and a decoder told otherwise would show shifted
// colours.
void tag_converted_colour(AVCodecContext& context) noexcept {
  context.color_range = AVCOL_RANGE_MPEG;
  context.colorspace = AVCOL_SPC_SMPTE170M;
  context.color_primaries = AVCOL_PRI_BT709;
  context.color_trc = AVCOL_TRC_BT709;
}

void FrameConverter::SwsFree::operator()(SwsContext* context) const noexcept { sws_freeContext(context); }

FrameConverter::FrameConverter() = default;
FrameConverter::~FrameConverter() = default;

bool FrameConverter::configure(int pix_fmt, int input_width, int input_height, int output_width, int output_height) {
  reset();
  const bool same_size = input_width == output_width && input_height == output_height;
  const bool halves = std::int64_t{output_width} * 2 == input_width && std::int64_t{output_height} * 2 == input_height;
  // With an even output size every plane halves exactly, each output row from
  // two source rows, so that bands of the source give the whole picture.
  const bool halves_in_bands = halves && output_width % 2 == 0 && output_height % 2 == 0;
  Path path = Path::swscale;
  if (libyuv_converts(pix_fmt)) path = same_size || halves ? Path::libyuv : Path::libyuv_then_swscale;

  try {
    if (path != Path::swscale && !same_size) {
      const auto width = static_cast<std::size_t>(input_width);
      const auto height = static_cast<std::size_t>(
          path == Path::libyuv && !halves_in_bands ? input_height : std::min(input_height, kBandRows));
      const std::size_t luma_stride = align32(width);
      const std::size_t chroma_stride = align32((width + 1) / 2);
      const std::size_t luma_bytes = luma_stride * height;
      const std::size_t chroma_bytes = chroma_stride * ((height + 1) / 2);
      staging_.assign(luma_bytes + 2 * chroma_bytes + kStagingTail, 0);
      staging_planes_[0] = staging_.data();
      staging_planes_[1] = staging_planes_[0] + luma_bytes;
      staging_planes_[2] = staging_planes_[1] + chroma_bytes;
      staging_line_sizes_[0] = static_cast<int>(luma_stride);
      staging_line_sizes_[1] = static_cast<int>(chroma_stride);
      staging_line_sizes_[2] = static_cast<int>(chroma_stride);
    }
  } catch (const std::bad_alloc&) {
    reset();
    return false;
  }
  if (path == Path::swscale) {
    scaler_.reset(bilinear_scaler(input_width, input_height, pix_fmt, output_width, output_height));
  } else if (path == Path::libyuv_then_swscale) {
    scaler_.reset(bilinear_scaler(input_width, input_height, AV_PIX_FMT_YUV420P, output_width, output_height));
  }
  if (path != Path::libyuv && !scaler_) {
    reset();
    return false;
  }
  path_ = path;
  halves_in_bands_ = path == Path::libyuv && halves_in_bands;
  pix_fmt_ = pix_fmt;
  input_width_ = input_width;
  input_height_ = input_height;
  output_width_ = output_width;
  output_height_ = output_height;
  return true;
}

void FrameConverter::reset() noexcept {
  path_ = Path::none;
  halves_in_bands_ = false;
  pix_fmt_ = -1;
  scaler_.reset();
  staging_ = {};
  padded_ = {};
  for (int i = 0; i < 3; ++i) {
    staging_planes_[i] = nullptr;
    staging_line_sizes_[i] = 0;
  }
}

std::size_t FrameConverter::packed_row_bytes() const noexcept {
  const auto width = static_cast<std::size_t>(input_width_);
  switch (pix_fmt_) {
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_YUV420P: return width;
    // YUYV stores two pixels in four bytes, so an odd width still takes a full pair: 3 pixels need
    // 8 bytes.
    case AV_PIX_FMT_YUYV422: return (width + 1) / 2 * 4;
    default: return width * 4;
  }
}

// The last row counts without its stride padding, since a buffer may end right after the last
// pixel. For BGR0 at 3x2 with stride 16 that is 16 + 12 = 28 bytes. The height must be at least 1,
// or the row subtraction wraps.
std::size_t FrameConverter::bytes_read(std::size_t stride) const noexcept {
  const auto rows = static_cast<std::size_t>(input_height_);
  const std::size_t chroma_rows = (rows + 1) / 2;
  const std::size_t chroma_width = (static_cast<std::size_t>(input_width_) + 1) / 2;
  switch (pix_fmt_) {
    case AV_PIX_FMT_NV12: return stride * rows + (chroma_rows - 1) * stride + chroma_width * 2;
    case AV_PIX_FMT_YUV420P: {
      const std::size_t chroma_stride = stride / 2;
      const std::size_t v_offset = stride * rows + chroma_stride * chroma_rows;
      return v_offset + (chroma_rows - 1) * chroma_stride + chroma_width;
    }
    default: return (rows - 1) * stride + packed_row_bytes();
  }
}

int FrameConverter::to_i420(const std::uint8_t* data, std::size_t stride, std::uint8_t* const planes[3],
                            const int line_sizes[3]) const {
  // NV12's chroma follows the full luma plane; the packed formats ignore this pointer.
  return to_i420(data, data + stride * static_cast<std::size_t>(input_height_), stride, input_height_, planes,
                 line_sizes);
}

// `rows` rows from `data`; `chroma` is where NV12's interleaved chroma rows
// for them start.
int FrameConverter::to_i420(const std::uint8_t* data, const std::uint8_t* chroma, std::size_t stride, int rows,
                            std::uint8_t* const planes[3], const int line_sizes[3]) const {
  const int source_stride = static_cast<int>(stride);
  switch (pix_fmt_) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA:  // libyuv's "ARGB" is B, G, R, A in memory
      return libyuv::ARGBToI420(data, source_stride, planes[0], line_sizes[0], planes[1], line_sizes[1], planes[2],
                                line_sizes[2], input_width_, rows);
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA:  // and its "ABGR" is R, G, B, A
      return libyuv::ABGRToI420(data, source_stride, planes[0], line_sizes[0], planes[1], line_sizes[1], planes[2],
                                line_sizes[2], input_width_, rows);
    case AV_PIX_FMT_NV12:
      return libyuv::NV12ToI420(data, source_stride, chroma, source_stride, planes[0], line_sizes[0], planes[1],
                                line_sizes[1], planes[2], line_sizes[2], input_width_, rows);
    default: return -1;
  }
}

int FrameConverter::convert(const std::uint8_t* data, std::size_t size, std::size_t stride, AVFrame& picture) {
  switch (path_) {
    case Path::none: return -1;
    case Path::swscale: return swscale_from(data, size, stride, picture);
    case Path::libyuv:
      if (staging_.empty()) return to_i420(data, stride, picture.data, picture.linesize) == 0 ? output_height_ : -1;
      if (halves_in_bands_) return halved_from(data, stride, picture);
      if (to_i420(data, stride, staging_planes_, staging_line_sizes_) != 0) return -1;
      return libyuv::I420Scale(staging_planes_[0], staging_line_sizes_[0], staging_planes_[1], staging_line_sizes_[1],
                               staging_planes_[2], staging_line_sizes_[2], input_width_, input_height_, picture.data[0],
                               picture.linesize[0], picture.data[1], picture.linesize[1], picture.data[2],
                               picture.linesize[2], output_width_, output_height_, libyuv::kFilterBilinear) == 0
                 ? output_height_
                 : -1;
    case Path::libyuv_then_swscale: return banded_from(data, stride, picture);
  }
  return -1;
}

// Converts and scales the frame band by band, top to bottom, as libswscale's
// slice interface wants; the output is the same as from one whole picture.
int FrameConverter::banded_from(const std::uint8_t* data, std::size_t stride, AVFrame& picture) {
  const std::uint8_t* const planes[4] = {staging_planes_[0], staging_planes_[1], staging_planes_[2], nullptr};
  const int line_sizes[4] = {staging_line_sizes_[0], staging_line_sizes_[1], staging_line_sizes_[2], 0};
  const std::size_t chroma_offset = stride * static_cast<std::size_t>(input_height_);  // NV12 only
  int rows_out = 0;
  for (int top = 0; top < input_height_; top += kBandRows) {
    const int rows = std::min(kBandRows, input_height_ - top);
    const std::uint8_t* band = data + stride * static_cast<std::size_t>(top);
    // One chroma row serves two luma rows, so this division is exact only because kBandRows is
    // even. With 70 rows the bands start at 0, 32 and 64, their chroma at rows 0, 16 and 32, and
    // the last band has 6 rows.
    const std::uint8_t* band_chroma = data + chroma_offset + stride * static_cast<std::size_t>(top / 2);
    if (to_i420(band, band_chroma, stride, rows, staging_planes_, staging_line_sizes_) != 0) return -1;
    // The plane pointers address the start of the slice, not of the picture, so each band passes
    // the same staging planes and only `top` moves. A band may yield few or no rows while the
    // scaler waits for lines from the next, hence the running sum.
    const int written = sws_scale(scaler_.get(), planes, line_sizes, top, rows, picture.data, picture.linesize);
    if (written < 0) return written;
    rows_out += written;
  }
  return rows_out;
}

// Converts and halves the frame band by band (kBandRows source rows, a
// multiple of 4, so that chroma bands halve exactly too): the staging planes
// hold one band instead of an I420 copy of the whole source (5.5 MB at
// 2560x1440, 12.4 MB at 3840x2160).
int FrameConverter::halved_from(const std::uint8_t* data, std::size_t stride, AVFrame& picture) {
  const std::size_t chroma_offset = stride * static_cast<std::size_t>(input_height_);  // NV12 only
  for (int top = 0; top < input_height_; top += kBandRows) {
    const int rows = std::min(kBandRows, input_height_ - top);
    const std::uint8_t* band = data + stride * static_cast<std::size_t>(top);
    const std::uint8_t* band_chroma = data + chroma_offset + stride * static_cast<std::size_t>(top / 2);
    if (to_i420(band, band_chroma, stride, rows, staging_planes_, staging_line_sizes_) != 0) return -1;
    const std::ptrdiff_t out_top = top / 2;
    if (libyuv::I420Scale(staging_planes_[0], staging_line_sizes_[0], staging_planes_[1], staging_line_sizes_[1],
                          staging_planes_[2], staging_line_sizes_[2], input_width_, rows,
                          picture.data[0] + out_top * picture.linesize[0], picture.linesize[0],
                          picture.data[1] + out_top / 2 * picture.linesize[1], picture.linesize[1],
                          picture.data[2] + out_top / 2 * picture.linesize[2], picture.linesize[2], output_width_,
                          rows / 2, libyuv::kFilterBilinear) != 0) {
      return -1;
    }
  }
  return output_height_;
}

int FrameConverter::swscale_from(const std::uint8_t* data, std::size_t size, std::size_t stride, AVFrame& picture) {
  const std::size_t needed = bytes_read(stride);
  const std::uint8_t* source = data;
  // Copies only if the buffer ends too soon after the picture: with 1000 bytes needed and 1040
  // given, 40 spare bytes are under 64, so libswscale could read beyond the buffer.
  if (size - needed < kSwscaleReadsPast) {
    try {
      // Grows but doesn't shrink, so later frames of the same layout reuse the buffer.
      if (padded_.size() < needed + kSwscaleReadsPast) padded_.resize(needed + kSwscaleReadsPast);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    // The stride is kept, so the plane offsets below hold for the copy as well as for the
    // original.
    std::memcpy(padded_.data(), data, needed);
    source = padded_.data();
  }

  const std::uint8_t* planes[4] = {source, nullptr, nullptr, nullptr};
  int line_sizes[4] = {static_cast<int>(stride), 0, 0, 0};
  const std::size_t luma_bytes = stride * static_cast<std::size_t>(input_height_);
  // The only planar format to get here, as NV12 takes a libyuv route; packed ones need just the
  // first plane. These offsets must match those in bytes_read, which sized the copy.
  if (pix_fmt_ == AV_PIX_FMT_YUV420P) {
    const std::size_t chroma_stride = stride / 2;
    planes[1] = source + luma_bytes;
    planes[2] = planes[1] + chroma_stride * ((static_cast<std::size_t>(input_height_) + 1) / 2);
    line_sizes[1] = static_cast<int>(chroma_stride);
    line_sizes[2] = static_cast<int>(chroma_stride);
  }
  return sws_scale(scaler_.get(), planes, line_sizes, 0, input_height_, picture.data, picture.linesize);
}

}  // namespace zel
