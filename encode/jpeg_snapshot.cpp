// The JPEG snapshot half of H264Encoder: the last scaled frame, encoded with
// MJPEG and published by rename so that readers never see a partial file.
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/safe_file.h"
#include "encode/h264_encoder.h"
#include "encode/libav_handles.h"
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

bool H264Encoder::ensure_jpeg_encoder() {
  if (jpeg_ready_) return true;
  if (jpeg_attempted_ || !initialized_ || !frame_) return false;

  const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (mjpeg == nullptr) {
    log_event(LogLevel::warn, "encoder.jpeg.mjpeg_not_found");
    jpeg_attempted_ = true;
    return false;
  }
  CodecContextPtr context(avcodec_alloc_context3(mjpeg));
  if (!context) {
    jpeg_attempted_ = true;
    return false;
  }
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->width = config_.width;
  context->height = config_.height;
  context->time_base = AVRational{1, config_.fps < 1 ? 10 : config_.fps};
  context->color_range = AVCOL_RANGE_JPEG;
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = 8 * FF_QP2LAMBDA;
  if (avcodec_open2(context.get(), mjpeg, nullptr) < 0) {
    log_event(LogLevel::warn, "encoder.jpeg.open_failed");
    jpeg_attempted_ = true;
    return false;
  }
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    jpeg_attempted_ = true;
    return false;
  }
  jpeg_context_ = std::move(context);
  jpeg_packet_ = std::move(packet);
  jpeg_ready_ = true;
  log_event(LogLevel::info, "encoder.jpeg.ready", {{"width", config_.width}, {"height", config_.height}});
  return true;
}

bool H264Encoder::write_snapshot(const std::string& path) {
  if (!ensure_jpeg_encoder() || !frame_) return false;

  // Same planes, read as full-range JPEG YUV; the H.264 path sees the field restored.
  const int saved_format = frame_->format;
  frame_->format = AV_PIX_FMT_YUVJ420P;
  bool written = false;
  if (avcodec_send_frame(jpeg_context_.get(), frame_.get()) >= 0) {
    av_packet_unref(jpeg_packet_.get());
    if (avcodec_receive_packet(jpeg_context_.get(), jpeg_packet_.get()) >= 0) {
      written = replace_file(path, jpeg_packet_->data, static_cast<std::size_t>(jpeg_packet_->size));
      av_packet_unref(jpeg_packet_.get());
    }
  }
  frame_->format = saved_format;
  return written;
}

}  // namespace zel
