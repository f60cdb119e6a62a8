/*
 * Turns a limited-range YUV420P picture into a full-range JPEG file. write opens the encoder on
 * first use, maps each plane through a lookup table into full_range_, passes that frame through
 * MJPEG and replaces the target file with the packet. The context, frame and packet are kept
 * between calls, so a writer serves one picture size and its calls must not overlap.
 */
#include "encode/jpeg_snapshot.h"

#include <array>
#include <cstdint>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/safe_file.h"
#include "encode/avcodec_library.h"
#include "log/event_log.h"

namespace zel {

namespace {

// Readers of the preview need no durability, and fsync would stall the
// frame thread once a second: the rename alone keeps the file whole.
bool replace_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  // The explicit size matters: JPEG data contains zero bytes, which would end a C string early.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  return replace_file_atomically(path, bytes, {.mode = 0666, .sync = false}).ok();
}

// Limited range (luma 16-235, chroma 16-240 about 128) to full range, as
// JPEG's JFIF reads it; values outside the limited range are clipped.
using RangeTable = std::array<std::uint8_t, 256>;

// Computes (value - low) * 255 / span, rounded; doubling both sides keeps the half exact for an
// odd span. For luma 126, (110 * 510 + 219) / 438 gives 128. Luma 0 gives -18 and is clipped to 0.
RangeTable range_table(int low, int span) {
  RangeTable table{};
  for (int value = 0; value < 256; ++value) {
    const int expanded = ((value - low) * 255 * 2 + span) / (2 * span);
    table[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(expanded < 0     ? 0
                                                                       : expanded > 255 ? 255
                                                                                        : expanded);
  }
  return table;
}

const RangeTable kLumaToFull = range_table(16, 219);
// Chroma keeps 128 at 128: (c - 128) * 255 / 224 + 128, rounded.
const RangeTable kChromaToFull = [] {
  RangeTable table{};
  for (int value = 0; value < 256; ++value) {
    const int scaled = (value - 128) * 255;
    // Integer division truncates toward zero, so negative values are rounded by magnitude to keep
    // both sides of 128 symmetric: 100 becomes 96 and 156 becomes 160. At 240 the result is 128 +
    // 128 = 256, so even a legal value needs the clip.
    const int rounded = scaled >= 0 ? (scaled + 112) / 224 : -((-scaled + 112) / 224);
    const int expanded = rounded + 128;
    table[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(expanded < 0     ? 0
                                                                       : expanded > 255 ? 255
                                                                                        : expanded);
  }
  return table;
}();

// Source and target rows may be padded differently, so each plane steps by its own stride and only
// `width` bytes of a row are touched.
void expand_plane(const std::uint8_t* from, int from_stride, std::uint8_t* to, int to_stride, int width, int height,
                  const RangeTable& table) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = from + static_cast<std::ptrdiff_t>(y) * from_stride;
    std::uint8_t* out = to + static_cast<std::ptrdiff_t>(y) * to_stride;
    for (int x = 0; x < width; ++x) out[x] = table[in[x]];
  }
}

}  // namespace

JpegSnapshotWriter::JpegSnapshotWriter(int width, int height, int fps) noexcept
    : width_(width), height_(height), fps_(fps < 1 ? 10 : fps) {}

JpegSnapshotWriter::~JpegSnapshotWriter() = default;

// Everything is built in locals and moved to the members at the end, so a set context_ means that
// the frame and packet exist too, and a failure frees what was made.
bool JpegSnapshotWriter::ensure_encoder() {
  if (context_) return true;
  if (attempted_) return false;
  // Set before the first step that can fail, so that any failure below is final.
  attempted_ = true;

  const AVCodec* mjpeg = avcodec::find_encoder(AV_CODEC_ID_MJPEG);
  if (mjpeg == nullptr) {
    log_event(LogLevel::warn, "encoder.jpeg.mjpeg_not_found");
    return false;
  }
  CodecContextPtr context(avcodec::alloc_context(mjpeg));
  if (!context) return false;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->width = width_;
  context->height = height_;
  context->time_base = AVRational{1, fps_};
  context->color_range = AVCOL_RANGE_JPEG;
  context->flags |= AV_CODEC_FLAG_QSCALE;
  // With the QSCALE flag this asks for a fixed quantiser of 8, in libav's lambda units, so file
  // size varies with the content.
  context->global_quality = 8 * FF_QP2LAMBDA;
  if (avcodec::open(context.get(), mjpeg) < 0) {
    log_event(LogLevel::warn, "encoder.jpeg.open_failed");
    return false;
  }
  PacketPtr packet(avcodec::packet_alloc());
  if (!packet) return false;
  FramePtr full_range(av_frame_alloc());
  if (!full_range) return false;
  full_range->format = AV_PIX_FMT_YUVJ420P;
  full_range->width = width_;
  full_range->height = height_;
  full_range->color_range = AVCOL_RANGE_JPEG;
  // The format and size must be set before this call, which derives the plane layout from them.
  if (av_frame_get_buffer(full_range.get(), 32) < 0) return false;
  context_ = std::move(context);
  full_range_ = std::move(full_range);
  packet_ = std::move(packet);
  log_event(LogLevel::info, "encoder.jpeg.ready", {{"width", width_}, {"height", height_}});
  return true;
}

bool JpegSnapshotWriter::write(const std::string& path, const AVFrame& picture) {
  if (!ensure_encoder()) return false;
  // The loops below use the writer's own size for both frames, so a picture of another size or
  // format would be read out of step with its planes.
  if (picture.width != width_ || picture.height != height_ || picture.format != AV_PIX_FMT_YUV420P) return false;
  // MJPEG keeps no reference to a frame once its packet is out, but the
  // buffer may still be shared after a failed call.
  if (av_frame_make_writable(full_range_.get()) < 0) return false;

  // Rounded up, so an odd size keeps its last chroma column and row: a width of 1281 gives 641.
  const int chroma_width = (width_ + 1) / 2;
  const int chroma_height = (height_ + 1) / 2;
  expand_plane(picture.data[0], picture.linesize[0], full_range_->data[0], full_range_->linesize[0], width_, height_,
               kLumaToFull);
  for (int plane = 1; plane < 3; ++plane) {
    expand_plane(picture.data[plane], picture.linesize[plane], full_range_->data[plane], full_range_->linesize[plane],
                 chroma_width, chroma_height, kChromaToFull);
  }
  full_range_->pts = picture.pts;

  bool written = false;
  if (avcodec::send_frame(context_.get(), full_range_.get()) >= 0) {
    avcodec::packet_unref(packet_.get());
    if (avcodec::receive_packet(context_.get(), packet_.get()) >= 0) {
      // Reached only with a finished packet, so an encoding failure leaves the previous snapshot
      // in place. Unlike a failed open, it does not stop later calls from trying.
      written = replace_file(path, packet_->data, static_cast<std::size_t>(packet_->size));
      // The file is written straight from the packet's buffer, so it can be released only now.
      avcodec::packet_unref(packet_.get());
    }
  }
  return written;
}

}  // namespace zel
