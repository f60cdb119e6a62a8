#include "encode/h264_encoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "base/video_formats.h"
#include "encode/avcodec_library.h"
#include "encode/media_clock.h"
#include "encode/output_size.h"
#include "log/event_log.h"

namespace zel {

namespace {

// Source pixel format for an SPA video format code; AV_PIX_FMT_NONE when unsupported.
AVPixelFormat pixel_format_for(std::uint32_t spa_format) {
  const RawVideoFormat* format = find_raw_video_format(spa_format);
  return format != nullptr ? format->pixel_format : AV_PIX_FMT_NONE;
}

std::string pixel_format_name(int pix_fmt) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pix_fmt));
  return name != nullptr ? name : "unknown";
}

// The pacer's period is whole nanoseconds, and the GOP size an int.
bool frame_rate_usable(const EncoderConfig& config) {
  const std::int64_t gop_size = static_cast<std::int64_t>(config.gop_seconds) * config.fps;
  return config.fps >= 1 && config.fps <= 1'000'000'000 && gop_size <= INT_MAX;
}

}  // namespace

H264Encoder::H264Encoder() = default;
H264Encoder::~H264Encoder() = default;

bool H264Encoder::init(const EncoderConfig& config) {
  if (initialized_) {
    log_event(LogLevel::warn, "encoder.init.already_initialized");
    return true;
  }
  if (!frame_rate_usable(config)) {
    log_event(LogLevel::error, "encoder.open_failed",
              {{"errno", EINVAL}, {"av_error", av_error_text(AVERROR(EINVAL))}, {"encoder", config.encoder_name}});
    return false;
  }
  if (const char* rule = output_size_problem(config.width, config.height)) {
    log_event(LogLevel::error, "encoder.size_unsupported",
              {{"width", config.width}, {"height", config.height}, {"rule", rule}});
    return false;
  }
  config_ = config;
  uses_x264_ = config_.encoder_name == "libx264";
  gop_size_ = config_.gop_seconds * config_.fps;
  if (!uses_x264_) {
    codec_ = avcodec::find_encoder_by_name(config_.encoder_name.c_str());
    if (codec_ == nullptr) {
      log_event(LogLevel::error, "encoder.codec_not_found", {{"name", config_.encoder_name}});
      return false;
    }
  }
  if (!open_codec()) return false;

  FramePtr frame(av_frame_alloc());
  if (!frame) {
    log_event(LogLevel::error, "encoder.frame_alloc_failed");
    close_codec();
    return false;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = config_.width;
  frame->height = config_.height;
  const int buffer_result = av_frame_get_buffer(frame.get(), 32);
  if (buffer_result < 0) {
    log_event(LogLevel::error, "encoder.frame_buffer_failed", {{"av_error", av_error_text(buffer_result)}});
    close_codec();
    return false;
  }
  PacketPtr packet(uses_x264_ ? nullptr : avcodec::packet_alloc());
  if (!uses_x264_ && !packet) {
    log_event(LogLevel::error, "encoder.packet_alloc_failed");
    close_codec();
    return false;
  }
  frame_ = std::move(frame);
  packet_ = std::move(packet);
  snapshot_.emplace(config_.width, config_.height, config_.fps);
  initialized_ = true;
  log_event(LogLevel::info, "encoder.initialized",
            {{"encoder", config_.encoder_name},
             {"target_width", config_.width},
             {"target_height", config_.height},
             {"fps", config_.fps},
             {"bitrate_kbps", config_.bitrate_kbps},
             {"gop_size", config_.gop_seconds * config_.fps},
             {"preset", config_.preset},
             {"tune", config_.tune}});
  return true;
}

// Measured with `frame_path_bench threads`: one thread costs the least CPU at
// every size (x264's default of 1.5 threads per core doubles it), and
// keeps an encode within about 12 ms up to 2560x1440. At 3840x2160 one thread
// takes 30 ms, too close to a 30 fps period; two take 21 ms for 3 % more CPU.
int H264Encoder::default_thread_count(int width, int height) noexcept {
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  return pixels <= 2560 * 1440 ? 1 : 2;
}

bool H264Encoder::open_codec() {
  const int threads = config_.threads > 0 ? config_.threads : default_thread_count(config_.width, config_.height);
  if (uses_x264_) {
    X264Settings settings;
    settings.width = config_.width;
    settings.height = config_.height;
    settings.fps = config_.fps;
    settings.bitrate_kbps = config_.bitrate_kbps;
    settings.gop_size = gop_size_;
    settings.min_keyint = config_.fps;
    settings.threads = threads;
    settings.refs = config_.refs;
    settings.min_quantiser = std::max(0, config_.min_quantiser);
    settings.preset = config_.preset;
    settings.tune = config_.tune;
    // x264 says on standard error what it refused.
    if (config_.bitrate_kbps < 0 || !x264_.open(settings)) {
      log_event(LogLevel::error, "encoder.open_failed",
                {{"errno", EINVAL}, {"av_error", av_error_text(AVERROR(EINVAL))}, {"encoder", config_.encoder_name}});
      return false;
    }
  } else if (!open_libav_codec(threads)) {
    return false;
  }
  // A fresh codec starts with a keyframe at the configured quality.
  frames_since_keyframe_ = 0;
  repeat_picture_.reset();
  repeats_since_codec_frame_ = 0;
  return true;
}

bool H264Encoder::open_libav_codec(int threads) {
  CodecContextPtr context(avcodec::alloc_context(codec_));
  if (!context) {
    log_event(LogLevel::error, "encoder.alloc_context_failed");
    return false;
  }
  const std::int64_t bit_rate = static_cast<std::int64_t>(config_.bitrate_kbps) * 1000;
  context->width = config_.width;
  context->height = config_.height;
  context->time_base = AVRational{1, config_.fps};
  context->framerate = AVRational{config_.fps, 1};
  context->gop_size = gop_size_;
  context->max_b_frames = 0;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->bit_rate = bit_rate;
  context->rc_max_rate = bit_rate;
  context->rc_buffer_size = static_cast<int>(bit_rate);
  if (config_.refs > 0) context->refs = config_.refs;
  context->thread_count = threads;
  tag_converted_colour(*context);

  const int result = avcodec::open(context.get(), codec_);
  if (result < 0) {
    log_event(LogLevel::error, "encoder.open_failed",
              {{"errno", -result}, {"av_error", av_error_text(result)}, {"encoder", config_.encoder_name}});
    return false;
  }
  context_ = std::move(context);
  return true;
}

bool H264Encoder::codec_open() const noexcept { return uses_x264_ ? x264_.is_open() : context_ != nullptr; }

void H264Encoder::close_codec() noexcept {
  x264_.close();
  context_.reset();
}

void H264Encoder::set_packet_callback(PacketCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  packet_callback_ = std::move(callback);
}

bool H264Encoder::configure_input(std::uint32_t spa_format, int width, int height) {
  if (!initialized_) {
    log_event(LogLevel::error, "encoder.configure_input.not_initialized");
    return false;
  }
  if (width < 1 || height < 1) {
    log_event(LogLevel::error, "encoder.configure_input.bad_size", {{"width", width}, {"height", height}});
    return false;
  }
  if (converter_.configured() && spa_format == input_spa_format_ && width == input_width_ && height == input_height_) {
    return true;
  }

  const AVPixelFormat pix_fmt = pixel_format_for(spa_format);
  if (pix_fmt == AV_PIX_FMT_NONE) {
    log_event(LogLevel::error, "encoder.configure_input.unsupported_format", {{"spa_format", spa_format}});
    return false;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  picture_ready_ = false;
  if (converter_.configured()) {
    // Packets of the old input go out before anything about the codec changes.
    drain_codec();
    const bool codec_ready = reset_after_drain();
    converter_.reset();
    input_pix_fmt_ = -1;
    if (!codec_ready) return false;
  }

  if (!converter_.configure(pix_fmt, width, height, config_.width, config_.height)) {
    input_pix_fmt_ = -1;
    log_event(LogLevel::error, "encoder.configure_input.sws_failed",
              {{"input_fmt", pixel_format_name(pix_fmt)}, {"input_width", width}, {"input_height", height}});
    return false;
  }
  input_spa_format_ = spa_format;
  input_width_ = width;
  input_height_ = height;
  input_pix_fmt_ = pix_fmt;
  log_event(LogLevel::info, "encoder.input_configured",
            {{"input_format", pixel_format_name(pix_fmt)},
             {"input_width", width},
             {"input_height", height},
             {"target_width", config_.width},
             {"target_height", config_.height},
             {"scaler", "bilinear"}});
  return true;
}

bool H264Encoder::encode(const void* data, std::size_t size, std::size_t stride) {
  if (!initialized_ || !converter_.configured() || !codec_open() || data == nullptr) {
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);

  // A negative stride arrives here as a huge unsigned value: refuse it before
  // it takes part in any arithmetic. A chunk without a stride is taken as
  // tightly packed rows.
  const bool stride_usable = stride <= static_cast<std::size_t>(INT_MAX);
  if (stride == 0) stride = converter_.packed_row_bytes();
  const std::size_t needed = stride_usable ? converter_.bytes_read(stride) : 0;
  if (!stride_usable || size < needed) {
    log_event(LogLevel::warn, "encoder.frame_too_small",
              {{"size", size}, {"stride", static_cast<std::int64_t>(stride)}, {"bytes_needed", needed}});
    frames_dropped_encode_.fetch_add(1);
    return false;
  }

  if (!make_frame_writable()) return false;
  const int rows = converter_.convert(static_cast<const std::uint8_t*>(data), size, stride, *frame_);
  picture_ready_ = rows >= 1;
  if (rows < 1) {
    log_event(LogLevel::warn, "encoder.sws_scale_failed", {{"returned", rows}});
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  frames_converted_.fetch_add(1);
  return send_picture(false);
}

bool H264Encoder::encode_repeat() {
  if (!initialized_ || !codec_open()) {
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!picture_ready_) {
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  if (!make_frame_writable()) return false;
  return send_picture(true);
}

// Encoder mutex held. Should the codec still hold a reference to the reused
// frame, this gives us a buffer of our own (with the picture copied).
bool H264Encoder::make_frame_writable() {
  const int writable = av_frame_make_writable(frame_.get());
  if (writable < 0) {
    log_event(LogLevel::warn, "encoder.frame_make_writable_failed", {{"av_error", av_error_text(writable)}});
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  return true;
}

// Stamps the converted picture and hands it to the codec (encoder mutex held).
bool H264Encoder::send_picture(bool repeat) {
  const auto now = std::chrono::steady_clock::now();
  std::int64_t candidate = last_pts_ + 1;
  if (media_clock_ != nullptr) {
    media_clock_->start();
    candidate = media_clock_->ticks(now, config_.fps);
  }
  // Strictly increasing: two frames within one clock period get n and n + 1.
  const std::int64_t pts = (!have_pts_ || candidate > last_pts_) ? candidate : last_pts_ + 1;
  last_pts_ = pts;
  have_pts_ = true;
  frame_->pts = pts;

  const bool forced = force_keyframe_.exchange(false);
  if (forced) log_event(LogLevel::info, "encoder.force_keyframe");
  // Every GOP-size frames; the codec counts only the frames it is given, so
  // the keyframe it would place by itself is asked for.
  const bool keyframe_due = forced || frames_since_keyframe_ + 1 >= gop_size_;
  if (uses_x264_) return send_to_x264(pts, forced || keyframe_due, repeat && !keyframe_due);
  frame_->pict_type = forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int sent = avcodec::send_frame(context_.get(), frame_.get());
  if (sent < 0) {
    log_event(LogLevel::warn, "encoder.send_frame_failed", {{"av_error", av_error_text(sent)}});
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  frames_encoded_.fetch_add(1);
  receive_packets();
  return true;
}

// Encoder mutex held. A repeat that is not due to be a keyframe is written
// without x264 where the stream allows it (H264RepeatPicture); otherwise it
// goes to x264 with the largest quantiser offset over the whole picture: it
// equals the reference, so every macroblock is skipped instead of the rate
// control spending the bit rate on refining a picture that does not change.
// Keyframes, forced or at the end of a GOP, keep the normal quantiser: a
// still screen shows them until the next one.
bool H264Encoder::send_to_x264(std::int64_t pts, bool keyframe, bool repeat) {
  if (repeat && config_.repeats_without_codec && repeat_picture_.ready()) {
    send_repeat_picture(pts);
    return true;
  }
  // x264's rate control takes every frame it is given for one period (its
  // duration is the one before it): a frame after repeats it never saw gets
  // their periods' worth of bits. The rate is an int of kbit/s.
  const std::int64_t periods = 1 + repeats_since_codec_frame_;
  repeats_since_codec_frame_ = 0;
  const auto bitrate_kbps =
      static_cast<int>(std::min(std::int64_t{std::max(0, config_.bitrate_kbps)} * periods, std::int64_t{INT_MAX}));
  // x264 counts only the frames it is given: the keyframe it would place by
  // itself at the end of a GOP is asked for.
  const bool sent = x264_.encode(*frame_, pts, keyframe, repeat, bitrate_kbps,
                                 [this](const CodedPicture& picture) { deliver_packet(picture); });
  if (!sent) {
    log_event(LogLevel::warn, "encoder.send_frame_failed", {{"av_error", av_error_text(AVERROR_EXTERNAL)}});
    frames_dropped_encode_.fetch_add(1);
    return false;
  }
  frames_encoded_.fetch_add(1);
  return true;
}

// Encoder mutex held: the repeat goes out as the codec's packets do.
void H264Encoder::send_repeat_picture(std::int64_t pts) {
  ++repeats_since_codec_frame_;
  frames_encoded_.fetch_add(1);
  hand_on(repeat_picture_.repeat(), pts, pts, false);
}

int H264Encoder::receive_packets() {
  int count = 0;
  for (;;) {
    const int result = avcodec::receive_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) {
      log_event(LogLevel::warn, "encoder.receive_packet_failed", {{"av_error", av_error_text(result)}});
      break;
    }
    ++count;
    deliver_packet({packet_->data, static_cast<std::size_t>(packet_->size), packet_->pts, packet_->dts,
                    (packet_->flags & AV_PKT_FLAG_KEY) != 0});
    avcodec::packet_unref(packet_.get());
  }
  return count;
}

// Encoder mutex held: one packet of the codec's, counted and handed on.
void H264Encoder::deliver_packet(const CodedPicture& picture) {
  std::span<const std::uint8_t> bytes(picture.data, picture.size);
  if (uses_x264_) {
    bytes = repeat_picture_.pass(bytes.data(), bytes.size());
    if (repeat_picture_.take_keyframe_request()) force_keyframe_.store(true);
  }
  hand_on(bytes, picture.pts, picture.dts, picture.keyframe);
}

// Encoder mutex held: counts one packet and gives it to the callback.
void H264Encoder::hand_on(std::span<const std::uint8_t> bytes, std::int64_t pts, std::int64_t dts, bool keyframe) {
  packets_emitted_.fetch_add(1);
  bytes_emitted_.fetch_add(bytes.size());
  if (keyframe) keyframes_emitted_.fetch_add(1);
  frames_since_keyframe_ = keyframe ? 0 : frames_since_keyframe_ + 1;
  if (!packet_callback_) return;
  try {
    packet_callback_(bytes.data(), bytes.size(), pts, dts, keyframe);
  } catch (...) {
    // A failing consumer of packets must not stop the encoder.
  }
}

void H264Encoder::drain_codec() {
  if (uses_x264_) {
    x264_.drain([this](const CodedPicture& picture) { deliver_packet(picture); });
    return;
  }
  if (!context_) return;
  avcodec::send_frame(context_.get(), nullptr);
  receive_packets();
}

// After a drain the codec is at end of stream. Encoders that cannot be flushed
// back to a fresh state (libx264 among them) are reopened with the same settings.
bool H264Encoder::reset_after_drain() {
  if (!uses_x264_ && context_ && (codec_->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) != 0) {
    avcodec::flush_buffers(context_.get());
    return true;
  }
  close_codec();
  return open_codec();
}

void H264Encoder::flush() {
  if (!codec_open()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  drain_codec();
  if (!uses_x264_ && (codec_->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) != 0) avcodec::flush_buffers(context_.get());
}

bool H264Encoder::write_snapshot(const std::string& path) {
  if (!snapshot_ || !frame_) return false;
  return snapshot_->write(path, *frame_);
}

std::optional<std::int64_t> H264Encoder::end_pts() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!have_pts_) return std::nullopt;
  return last_pts_ + 1;
}

EncoderStats H264Encoder::stats() const noexcept {
  EncoderStats snapshot;
  snapshot.frames_encoded = frames_encoded_.load();
  snapshot.frames_dropped_encode = frames_dropped_encode_.load();
  snapshot.packets_emitted = packets_emitted_.load();
  snapshot.bytes_emitted = bytes_emitted_.load();
  snapshot.keyframes_emitted = keyframes_emitted_.load();
  return snapshot;
}

}  // namespace zel
