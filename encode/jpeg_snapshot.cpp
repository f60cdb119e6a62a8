#include "encode/jpeg_snapshot.h"

#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/safe_file.h"
#include "log/event_log.h"

namespace zel {

namespace {

// Readers of the preview need no durability, and fsync would stall the
// frame thread once a second: the rename alone keeps the file whole.
bool replace_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  return replace_file_atomically(path, bytes, {.mode = 0666, .sync = false}).ok();
}

}  // namespace

JpegSnapshotWriter::JpegSnapshotWriter(int width, int height, int fps) noexcept
    : width_(width), height_(height), fps_(fps < 1 ? 10 : fps) {}

JpegSnapshotWriter::~JpegSnapshotWriter() = default;

bool JpegSnapshotWriter::ensure_encoder() {
  if (context_) return true;
  if (attempted_) return false;
  attempted_ = true;

  const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (mjpeg == nullptr) {
    log_event(LogLevel::warn, "encoder.jpeg.mjpeg_not_found");
    return false;
  }
  CodecContextPtr context(avcodec_alloc_context3(mjpeg));
  if (!context) return false;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->width = width_;
  context->height = height_;
  context->time_base = AVRational{1, fps_};
  context->color_range = AVCOL_RANGE_JPEG;
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = 8 * FF_QP2LAMBDA;
  if (avcodec_open2(context.get(), mjpeg, nullptr) < 0) {
    log_event(LogLevel::warn, "encoder.jpeg.open_failed");
    return false;
  }
  PacketPtr packet(av_packet_alloc());
  if (!packet) return false;
  context_ = std::move(context);
  packet_ = std::move(packet);
  log_event(LogLevel::info, "encoder.jpeg.ready", {{"width", width_}, {"height", height_}});
  return true;
}

bool JpegSnapshotWriter::write(const std::string& path, AVFrame& picture) {
  if (!ensure_encoder()) return false;

  // Same planes, read as full-range JPEG YUV; the caller sees the field restored.
  const int saved_format = picture.format;
  picture.format = AV_PIX_FMT_YUVJ420P;
  bool written = false;
  if (avcodec_send_frame(context_.get(), &picture) >= 0) {
    av_packet_unref(packet_.get());
    if (avcodec_receive_packet(context_.get(), packet_.get()) >= 0) {
      written = replace_file(path, packet_->data, static_cast<std::size_t>(packet_->size));
      av_packet_unref(packet_.get());
    }
  }
  picture.format = saved_format;
  return written;
}

}  // namespace zel
