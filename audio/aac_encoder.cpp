#include "audio/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "audio/pcm_samples.h"
#include "encode/avcodec_library.h"
#include "encode/libav_handles.h"
#include "log/event_log.h"

namespace zel {
namespace {

constexpr const char* kCodecName = "aac";
constexpr int kToleranceMs = 100;

}  // namespace

AacEncoder::AacEncoder() { timeline_.init(48000, kToleranceMs); }

AacEncoder::~AacEncoder() {
  packet_.reset();
  frame_.reset();
  context_.reset();
  packet_callback_ = nullptr;
}

bool AacEncoder::init(const AacEncoderConfig& config, const MediaClock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return true;
  sample_rate_ = config.sample_rate < 1 ? 48000 : config.sample_rate;
  channels_ = config.channels < 1 ? 1 : config.channels;
  bitrate_kbps_ = config.bitrate_kbps;
  clock_ = clock;
  if (clock_ == nullptr) {
    log_event(LogLevel::error, "audio.encoder.no_clock");
    return false;
  }
  timeline_.init(sample_rate_, kToleranceMs);

  codec_ = avcodec::find_encoder_by_name(kCodecName);
  if (codec_ == nullptr) {
    log_event(LogLevel::error, "audio.encoder.codec_missing",
              {{"codec", kCodecName}, {"hint", "сборка libavcodec без встроенного AAC-энкодера"}});
    return false;
  }
  context_.reset(avcodec::alloc_context(codec_));
  if (!context_) {
    log_event(LogLevel::error, "audio.encoder.alloc_failed");
    return false;
  }
  context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context_->sample_rate = sample_rate_;
  context_->bit_rate = static_cast<std::int64_t>(bitrate_kbps_) * 1000;
  context_->time_base = AVRational{1, sample_rate_};
  av_channel_layout_default(&context_->ch_layout, channels_);
  context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig goes to extradata
  const int opened = avcodec::open(context_.get(), codec_);
  if (opened < 0) {
    log_event(LogLevel::error, "audio.encoder.open_failed", {{"averror", av_error_text(opened)}});
    return false;
  }
  frame_size_ = context_->frame_size < 1 ? 1024 : context_->frame_size;

  frame_.reset(av_frame_alloc());
  packet_.reset(avcodec::packet_alloc());
  if (!frame_ || !packet_) {
    log_event(LogLevel::error, "audio.encoder.frame_alloc_failed");
    return false;
  }
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->nb_samples = frame_size_;
  const int copied = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
  const int buffered = copied < 0 ? copied : av_frame_get_buffer(frame_.get(), 0);
  if (buffered < 0) {
    log_event(LogLevel::error, "audio.encoder.frame_buffer_failed", {{"errno", buffered}});
    return false;
  }
  pending_.reserve(4 * static_cast<std::size_t>(frame_size_));

  initialized_ = true;
  log_event(LogLevel::info, "audio.encoder.initialized",
            {{"codec", kCodecName},
             {"sample_rate", sample_rate_},
             {"channels", channels_},
             {"bitrate_kbps", bitrate_kbps_},
             {"frame_size", frame_size_},
             {"extradata_size", context_->extradata_size}});
  return true;
}

void AacEncoder::set_packet_callback(AacPacketCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  packet_callback_ = std::move(callback);
}

bool AacEncoder::push_pcm(const std::int16_t* samples, std::size_t frames, int channels) {
  if (samples == nullptr || frames == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return false;
  samples_pushed_ += frames;
  try {
    append_mono_downmix(samples, frames, channels, pending_);
  } catch (...) {
    return false;  // out of memory: this block is lost, what was pending stays
  }
  while (pending_.size() >= static_cast<std::size_t>(frame_size_)) {
    if (!encode_frame()) return false;
  }
  return true;
}

bool AacEncoder::encode_frame() {
  const int writable = av_frame_make_writable(frame_.get());
  if (writable < 0) {
    log_event(LogLevel::error, "audio.encoder.frame_not_writable", {{"errno", writable}});
    return false;
  }
  const auto count = static_cast<std::size_t>(frame_size_);
  // Mono by design: every plane gets the downmix, so a layout of more
  // channels carries copies of it rather than uninitialised samples.
  for (int plane = 0; plane < frame_->ch_layout.nb_channels; ++plane) {
    std::memcpy(frame_->extended_data[plane], pending_.data(), count * sizeof(float));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));

  const std::int64_t candidate = clock_->ticks(std::chrono::steady_clock::now(), sample_rate_);
  frame_->pts = timeline_.next(candidate, frame_size_);
  pts_resyncs_ = static_cast<std::uint64_t>(timeline_.resyncs());
  samples_skipped_ = static_cast<std::uint64_t>(timeline_.skipped());

  const int sent = avcodec::send_frame(context_.get(), frame_.get());
  if (sent < 0) {
    log_event(LogLevel::error, "audio.encoder.send_failed", {{"averror", av_error_text(sent)}});
    return false;
  }
  ++frames_encoded_;
  receive_packets();
  return true;
}

int AacEncoder::receive_packets() {
  int received = 0;
  for (;;) {
    const int result = avcodec::receive_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) {
      log_event(LogLevel::error, "audio.encoder.receive_failed", {{"averror", av_error_text(result)}});
      break;
    }
    ++received;
    ++packets_emitted_;
    bytes_emitted_ += static_cast<std::uint64_t>(packet_->size);
    if (packet_callback_) {
      try {
        packet_callback_(packet_->data, static_cast<std::size_t>(packet_->size), packet_->pts, packet_->duration);
      } catch (...) {
        // The receiver's own failure; the encoder goes on.
      }
    }
    avcodec::packet_unref(packet_.get());
  }
  return received;
}

void AacEncoder::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return;
  const auto whole_frame = static_cast<std::size_t>(frame_size_);
  if (!pending_.empty()) {
    if (pending_.size() < whole_frame) pending_.resize(whole_frame, 0.0f);  // padded with silence
    while (pending_.size() >= whole_frame) {
      if (!encode_frame()) break;
    }
  }
  avcodec::send_frame(context_.get(), nullptr);  // end of stream; a second flush only gets AVERROR_EOF
  receive_packets();
}

std::int64_t AacEncoder::pad_to(std::int64_t end_pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_ || frames_encoded_.load() == 0) return 0;
  const std::int64_t end_now = timeline_.expected_next() + static_cast<std::int64_t>(pending_.size());
  const std::int64_t missing = std::min<std::int64_t>(end_pts - end_now, sample_rate_);
  if (missing <= 0) return 0;
  try {
    pending_.resize(pending_.size() + static_cast<std::size_t>(missing), 0.0f);
  } catch (...) {
    return 0;  // out of memory: the track ends where it is
  }
  while (pending_.size() >= static_cast<std::size_t>(frame_size_)) {
    if (!encode_frame()) break;
  }
  return missing;
}

std::optional<std::int64_t> AacEncoder::end_pts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_ || frames_encoded_.load() == 0) return std::nullopt;
  return timeline_.expected_next() + static_cast<std::int64_t>(pending_.size());
}

void AacEncoder::counters(AacEncoderCounters& out) const {
  out.frames_encoded = frames_encoded_.load();
  out.packets_emitted = packets_emitted_.load();
  out.bytes_emitted = bytes_emitted_.load();
  out.pts_resyncs = pts_resyncs_.load();
  out.samples_skipped = samples_skipped_.load();
  out.samples_pushed = samples_pushed_.load();
}

const std::uint8_t* AacEncoder::extradata() const { return context_ ? context_->extradata : nullptr; }

int AacEncoder::extradata_size() const { return context_ ? context_->extradata_size : 0; }

std::size_t AacEncoder::pending_samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace zel
