#include "output/ts_muxer.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/libav_handles.h"
#include "base/stop_signal.h"
#include "log/event_log.h"
#include "output/avformat_library.h"
#include "output/fifo_writer.h"

namespace zel {

namespace {

constexpr int kIoBufferSize = 65536;
// This many failed packet writes in a row mean the context is dead (its I/O
// error sticks); the packet after them rebuilds it.
constexpr int kFailedWritesBeforeRebuild = 5;
// How far (in stream time) the interleaving queue may run ahead of a stream
// that has no packet waiting, before it is written out regardless.
constexpr std::int64_t kMaxInterleaveDelayUs = 500'000;

// libavformat made the write callback's buffer const in version 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteBuffer = const std::uint8_t*;
#else
using AvioWriteBuffer = std::uint8_t*;
#endif

struct AvFree {
  void operator()(void* pointer) const noexcept { av_free(pointer); }
};
using AvBuffer = std::unique_ptr<std::uint8_t, AvFree>;

}  // namespace

// A context exists only once the library is loaded.
void TsMuxer::FormatContextFree::operator()(AVFormatContext* context) const noexcept {
  if (context != nullptr) avformat_library()->free_context(context);
}

void TsMuxer::IoContextFree::operator()(AVIOContext* context) const noexcept {
  // libavformat may have replaced the buffer it was given: free the current one.
  av_freep(&context->buffer);
  avformat_library()->free_io_context(&context);
}

TsMuxer::TsMuxer() : last_video_dts_(AV_NOPTS_VALUE), last_audio_dts_(AV_NOPTS_VALUE) {}

TsMuxer::~TsMuxer() {
  close();
  on_reopened_ = nullptr;
}

void TsMuxer::set_on_reopened(ReopenedCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_reopened_ = std::move(callback);
}

bool TsMuxer::open(const TsMuxerConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) return true;
  config_ = config;
  // Whatever an earlier failed attempt left behind.
  close_context(false);
  if (config_.fifo == nullptr) {
    log_event(LogLevel::error, "mux.no_fifo", nullptr);
    return false;
  }
  return open_context();
}

void TsMuxer::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_context(true);
}

void TsMuxer::counters(MuxCounters& out) const noexcept {
  out.video_packets = video_packets_.load();
  out.audio_packets = audio_packets_.load();
  out.bytes_written = bytes_written_.load();
  out.write_errors = write_errors_.load();
  out.corrected_non_monotonic = corrected_non_monotonic_.load();
  out.reopens = reopens_.load();
}

bool TsMuxer::write_video(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t dts,
                          bool keyframe) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dts == AV_NOPTS_VALUE) dts = pts;
  return write_packet(false, data, size, pts, dts, 0, keyframe);
}

bool TsMuxer::write_audio(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  // AAC packets lead their frames by the encoder's priming delay, so the
  // first one may be stamped a few samples before the clock's origin when
  // audio started quickly. libavformat would then shift every stream to make
  // it non-negative, moving the video off the clock by a varying amount;
  // starting that packet at 0 instead keeps both tracks on the clock.
  if (pts < 0) pts = 0;
  return write_packet(true, data, size, pts, pts, duration, true);
}

// Runs inside libavformat calls, so always under mutex_.
int TsMuxer::write_output(void* opaque, const std::uint8_t* buffer, int size) {
  auto* muxer = static_cast<TsMuxer*>(opaque);
  if (muxer->config_.fifo == nullptr) return size;
  if (!muxer->config_.fifo->write(buffer, static_cast<std::size_t>(size))) {
    muxer->write_errors_.fetch_add(1);
    return AVERROR(EPIPE);
  }
  muxer->bytes_written_.fetch_add(static_cast<std::uint64_t>(size));
  return size;
}

bool TsMuxer::open_context() {
  const AvformatLibrary* avformat = avformat_library();
  if (avformat == nullptr) return false;
  AVFormatContext* raw_context = nullptr;
  const int alloc_result = avformat->alloc_output_context2(&raw_context, nullptr, "mpegts", nullptr);
  format_context_.reset(raw_context);
  if (alloc_result < 0 || !format_context_) {
    log_event(LogLevel::error, "mux.alloc_context_failed", {{"averror", av_error_text(alloc_result)}});
    return false;
  }

  AvBuffer buffer(static_cast<std::uint8_t*>(av_malloc(kIoBufferSize)));
  if (!buffer) {
    log_event(LogLevel::error, "mux.avio_buffer_alloc_failed", nullptr);
    return false;
  }
  auto write_callback = [](void* opaque, AvioWriteBuffer data, int size) { return write_output(opaque, data, size); };
  io_context_.reset(avformat->alloc_io_context(buffer.get(), kIoBufferSize, 1, this, nullptr, write_callback, nullptr));
  if (!io_context_) {
    log_event(LogLevel::error, "mux.avio_alloc_failed", nullptr);
    return false;
  }
  buffer.release();  // now io_context_'s
  format_context_->pb = io_context_.get();
  format_context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The interleaver holds video back until audio of a later time arrives, by
  // default for up to 10 s: an audio source that goes silent must not freeze
  // the picture that long.
  format_context_->max_interleave_delta = kMaxInterleaveDelayUs;

  video_stream_ = avformat->new_stream(format_context_.get(), nullptr);
  if (video_stream_ == nullptr) {
    log_event(LogLevel::error, "mux.new_video_stream_failed", nullptr);
    return false;
  }
  video_stream_->time_base = AVRational{1, config_.fps};
  AVCodecParameters* video = video_stream_->codecpar;
  video->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codec_id = AV_CODEC_ID_H264;
  video->width = config_.width;
  video->height = config_.height;
  video->format = AV_PIX_FMT_YUV420P;

  if (config_.audio_sample_rate > 0) {
    audio_stream_ = avformat->new_stream(format_context_.get(), nullptr);
    if (audio_stream_ == nullptr) {
      log_event(LogLevel::error, "mux.new_audio_stream_failed", nullptr);
      return false;
    }
    audio_stream_->time_base = AVRational{1, config_.audio_sample_rate};
    AVCodecParameters* audio = audio_stream_->codecpar;
    audio->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codec_id = AV_CODEC_ID_AAC;
    audio->sample_rate = config_.audio_sample_rate;
    av_channel_layout_default(&audio->ch_layout, config_.audio_channels);
    if (config_.audio_extradata != nullptr && config_.audio_extradata_size > 0) {
      const auto size = static_cast<std::size_t>(config_.audio_extradata_size);
      auto* extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
      if (extradata == nullptr) {
        log_event(LogLevel::error, "mux.extradata_alloc_failed", nullptr);
        return false;
      }
      std::memcpy(extradata, config_.audio_extradata, size);
      audio->extradata = extradata;  // freed with the stream
      audio->extradata_size = config_.audio_extradata_size;
    } else {
      log_event(LogLevel::warn, "mux.audio_without_extradata",
                {{"hint", "дорожка AAC без AudioSpecificConfig не декодируется"}});
    }
  }

  packet_.reset(av_packet_alloc());
  if (!packet_) {
    log_event(LogLevel::error, "mux.packet_alloc_failed", nullptr);
    return false;
  }

  // The header may replace the streams' time bases (90 kHz for MPEG-TS);
  // packets are rescaled into whatever is in force afterwards.
  // Video PES packets carry their length, so that a demuxer hands each one
  // on once its last byte is in, not when the next one begins (a frame too
  // large for the 16-bit field still goes without).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "omit_video_pes_length", "0", 0);
  const int header_result = avformat->write_header(format_context_.get(), &options);
  av_dict_free(&options);
  if (header_result < 0) {
    log_event(LogLevel::error, "mux.write_header_failed", {{"averror", av_error_text(header_result)}});
    return false;
  }

  opened_ = true;
  log_event(LogLevel::info, "mux.opened",
            {{"container", "mpegts"},
             {"video_fps", config_.fps},
             {"audio", audio_stream_ != nullptr},
             {"audio_sample_rate", config_.audio_sample_rate},
             {"audio_extradata_size", audio_stream_ != nullptr ? audio_stream_->codecpar->extradata_size : 0}});
  return true;
}

void TsMuxer::close_context(bool write_trailer) {
  if (opened_ && format_context_ && write_trailer) {
    const int result = avformat_library()->write_trailer(format_context_.get());
    if (result < 0) log_event(LogLevel::warn, "mux.write_trailer_failed", {{"averror", av_error_text(result)}});
  }
  opened_ = false;
  packet_.reset();
  format_context_.reset();
  video_stream_ = nullptr;
  audio_stream_ = nullptr;
  io_context_.reset();
}

bool TsMuxer::reopen() {
  close_context(false);  // the reader that would want the trailer is gone
  if (!open_context()) return false;
  consecutive_failures_ = 0;
  // Frames that refer back to pictures the new reader never got cannot be
  // decoded: the new stream starts at the keyframe that on_reopened asks for.
  video_waits_for_keyframe_ = true;
  reopens_.fetch_add(1);
  log_event(LogLevel::info, "mux.reopened", {{"hint", "читатель FIFO переподключился"}});
  if (on_reopened_) {
    try {
      on_reopened_();
    } catch (...) {
    }
  }
  return true;
}

bool TsMuxer::write_packet(bool audio, const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t dts,
                           std::int64_t duration, bool keyframe) {
  AVStream* stream = audio ? audio_stream_ : video_stream_;
  if (data == nullptr || size == 0 || stream == nullptr) return false;
  // av_new_packet takes an int size, padding included.
  if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;

  if (!opened_ || consecutive_failures_ >= kFailedWritesBeforeRebuild) {
    // No program tables for nobody: while no reader is there, or once the
    // run is stopping, the packet is dropped and nothing is rebuilt.
    if (stop_requested() || !config_.fifo->reconnect_if_reader_returned()) return false;
    if (!reopen()) return false;
    stream = audio ? audio_stream_ : video_stream_;
    if (stream == nullptr) return false;
  }
  if (!audio && video_waits_for_keyframe_) {
    if (!keyframe) return true;  // skipped on purpose, not a failed write
    video_waits_for_keyframe_ = false;
  }

  std::int64_t& last_dts = audio ? last_audio_dts_ : last_video_dts_;
  if (last_dts != AV_NOPTS_VALUE && last_dts >= dts) {
    if (last_dts == INT64_MAX) return false;  // nothing can follow the largest timestamp
    dts = last_dts + 1;
    if (pts < dts) pts = dts;
    corrected_non_monotonic_.fetch_add(1);
  }

  const int new_result = av_new_packet(packet_.get(), static_cast<int>(size));
  if (new_result < 0) {
    log_event(LogLevel::error, "mux.new_packet_failed", {{"averror", av_error_text(new_result)}});
    return false;
  }
  std::memcpy(packet_->data, data, size);
  packet_->stream_index = stream->index;
  packet_->pts = pts;
  packet_->dts = dts;
  packet_->duration = duration;
  if (keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
  const AVRational source_time_base = audio ? AVRational{1, config_.audio_sample_rate} : AVRational{1, config_.fps};
  av_packet_rescale_ts(packet_.get(), source_time_base, stream->time_base);
  last_dts = dts;

  int result = avformat_library()->interleaved_write_frame(format_context_.get(), packet_.get());
  av_packet_unref(packet_.get());
  // A packet that only went into the interleaving queue reports success even
  // though the context's output already failed; count it as the failure it is,
  // or a run of failures would never reach the rebuild.
  if (result >= 0 && format_context_->pb != nullptr && format_context_->pb->error < 0) {
    result = format_context_->pb->error;
  }
  if (result >= 0) {
    consecutive_failures_ = 0;
    (audio ? audio_packets_ : video_packets_).fetch_add(1);
    return true;
  }
  write_errors_.fetch_add(1);
  if (++consecutive_failures_ == 1) {
    log_event(LogLevel::error, "mux.write_frame_failed",
              {{"averror", av_error_text(result)},
               {"stream", audio ? "audio" : "video"},
               {"hint", "читатель FIFO отпал? контекст будет пересоздан"}});
  }
  return false;
}

}  // namespace zel
