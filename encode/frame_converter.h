// Turns one raw frame, laid out as the PipeWire consumer hands it over, into
// the encoder's YUV420P picture at the target size, reading straight from the
// caller's buffer.
//
// libyuv converts BGRx, BGRA, RGBx, RGBA and NV12 to I420 (the BT.601 matrix
// at limited range, as libswscale assumes; tag_converted_colour says so), and
// halves a picture (a 2x2 average). Any other scaling is libswscale's
// bilinear scaler on the converted planes: libyuv's own bilinear scaler takes
// two taps whatever the ratio, so it aliases on screen text when shrinking by
// more than about 1.5 (4 dB of luma below libswscale at 1.8, 13 dB at 3),
// loses 1.3 dB when enlarging, and is no faster than libswscale's planar
// scaler at 1.5 (2.1 ms against 1.9 ms for 1920x1080 to 1280x720). Scaling
// the BGRx source first (libyuv, banded) and converting the small picture
// saves 0.2 ms of 1.6 there, but the encoded moving client then loses 2.9 dB
// of luma against a Lanczos scaling of the same frames (bench/scaling.sh).
// Every other input format is converted by libswscale alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace zel {

// Labels an encoder with what the conversion produces from a desktop's sRGB
// pixels: the BT.601 matrix at limited range, over BT.709 (sRGB) primaries.
// Players that guess from the size take BT.709's matrix from 720 lines up
// and show pure green as 0,215,0 without it. The transfer is labelled
// BT.709, not sRGB: mpv converts an sRGB-labelled picture to its BT.1886
// output and lifts 50 % grey to 135 (ΔE 3.7), while BT.709 passes through.
void tag_converted_colour(AVCodecContext& context) noexcept;

class FrameConverter {
 public:
  FrameConverter();
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // `pix_fmt` is the libav pixel format of the source. False when libswscale
  // cannot build the scaler this input needs; the converter is then empty.
  bool configure(int pix_fmt, int input_width, int input_height, int output_width, int output_height);
  void reset() noexcept;
  bool configured() const noexcept { return path_ != Path::none; }

  // Bytes of one row without padding: the stride of a frame that gives none.
  std::size_t packed_row_bytes() const noexcept;
  // Bytes from the frame's first byte up to the last one the conversion reads,
  // plus one, for rows `stride` apart (stride at most INT_MAX: no overflow).
  // NV12's chroma plane follows the luma plane at stride * height, I420's
  // planes follow at stride * height with half the stride.
  std::size_t bytes_read(std::size_t stride) const noexcept;
  // Writes the picture into `picture` (YUV420P at the output size). The
  // caller guarantees size >= bytes_read(stride) and stride <= INT_MAX.
  // Returns the output rows written, or a value below 1 when converting failed.
  int convert(const std::uint8_t* data, std::size_t size, std::size_t stride, AVFrame& picture);

 private:
  enum class Path { none, libyuv, libyuv_then_swscale, swscale };
  struct SwsFree {
    void operator()(SwsContext* context) const noexcept;
  };

  int to_i420(const std::uint8_t* data, std::size_t stride, std::uint8_t* const planes[3],
              const int line_sizes[3]) const;
  int to_i420(const std::uint8_t* data, const std::uint8_t* chroma, std::size_t stride, int rows,
              std::uint8_t* const planes[3], const int line_sizes[3]) const;
  int banded_from(const std::uint8_t* data, std::size_t stride, AVFrame& picture);
  int halved_from(const std::uint8_t* data, std::size_t stride, AVFrame& picture);
  int swscale_from(const std::uint8_t* data, std::size_t size, std::size_t stride, AVFrame& picture);

  Path path_ = Path::none;
  bool halves_in_bands_ = false;
  int pix_fmt_ = -1;
  int input_width_ = 0;
  int input_height_ = 0;
  int output_width_ = 0;
  int output_height_ = 0;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
  // The libyuv conversion at the input width when the output size differs:
  // one band before halving it or before libswscale (the whole picture when
  // halving to an odd width or height).
  std::vector<std::uint8_t> staging_;
  std::uint8_t* staging_planes_[3] = {};
  int staging_line_sizes_[3] = {};
  // libswscale reads up to 32 bytes past the last row of a source; frames
  // that end closer than that to their buffer's end are copied here first.
  std::vector<std::uint8_t> padded_;
};

}  // namespace zel
