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

#include "base/stop_signal.h"
#include "encode/avcodec_library.h"
#include "encode/libav_handles.h"
#include "log/event_log.h"
#include "output/avformat_library.h"
#include "output/fifo_writer.h"

namespace zel {

namespace {

// The output goes to the FIFO at the end of each packet (libavformat flushes
// then) in one write that the reader gets whole or not at all; a frame larger
// than this buffer would leave it in two.
constexpr int kIoBufferSize = 1 << 20;
constexpr std::size_t kTsPacketSize = 188;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;
// This many packets in a row that the context refused mean it is of no more
// use; the packet after them rebuilds it. Output that the reader did not get
// whole makes it so at once.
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
  out.audio_samples_dropped = audio_samples_dropped_.load();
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

void TsMuxer::count_frames(WriteOutcome outcome, std::uint64_t frames) {
  if (config_.frames != nullptr) config_.frames->count(outcome, frames);
}

std::uint64_t TsMuxer::video_pes_starts(const std::uint8_t* data, std::size_t size) {
  std::uint64_t starts = 0;
  for (std::size_t i = 0; i < size;) {
    if (ts_offset_ < 3) {
      split_header_[ts_offset_++] = data[i++];
      if (ts_offset_ < 3) continue;
      const int pid = ((split_header_[1] & 0x1f) << 8) | split_header_[2];
      // payload_unit_start_indicator: a PES packet begins here.
      if (split_header_[0] == 0x47 && (split_header_[1] & 0x40) != 0 && pid == kVideoPid) ++starts;
      continue;
    }
    const std::size_t skip = std::min(size - i, kTsPacketSize - ts_offset_);
    i += skip;
    ts_offset_ = (ts_offset_ + skip) % kTsPacketSize;
  }
  return starts;
}

// Runs inside libavformat calls, so always under mutex_. Each call carries
// whole TS packets with whole PES packets (the output is flushed after every
// packet), unless a frame overflows the buffer.
int TsMuxer::write_output(void* opaque, const std::uint8_t* buffer, int size) {
  auto* muxer = static_cast<TsMuxer*>(opaque);
  const auto length = static_cast<std::size_t>(size);
  const std::uint64_t frames = muxer->video_pes_starts(buffer, length);
  muxer->video_pes_out_ += frames;
  if (muxer->config_.fifo == nullptr) return size;
  const WriteOutcome outcome =
      muxer->output_failed_ ? muxer->failure_ : muxer->config_.fifo->write_whole(buffer, length);
  muxer->count_frames(outcome, frames);
  if (outcome != WriteOutcome::written) {
    if (!muxer->output_failed_) muxer->write_errors_.fetch_add(1);
    muxer->output_failed_ = true;
    muxer->failure_ = outcome;
    return size;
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
  video_stream_->id = kVideoPid;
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
    audio_stream_->id = kAudioPid;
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

  packet_.reset(avcodec::packet_alloc());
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
  output_failed_ = false;
  video_packets_queued_ = 0;
  video_pes_out_ = 0;
  ts_offset_ = 0;
  const int header_result = avformat->write_header(format_context_.get(), &options);
  av_dict_free(&options);
  if (header_result < 0) {
    log_event(LogLevel::error, "mux.write_header_failed", {{"averror", av_error_text(header_result)}});
    return false;
  }
  // A reader that missed the tables needs a context of its own.
  if (output_failed_) consecutive_failures_ = kFailedWritesBeforeRebuild;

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
    if (result < 0 || output_failed_) {
      log_event(LogLevel::warn, "mux.write_trailer_failed",
                {{"averror", av_error_text(result < 0 ? result : AVERROR(EPIPE))}});
    }
  }
  // Frames still in the interleaving queue go with the context.
  if (opened_ && video_packets_queued_ > video_pes_out_) {
    count_frames(output_failed_ ? failure_ : WriteOutcome::no_reader, video_packets_queued_ - video_pes_out_);
  }
  video_packets_queued_ = 0;
  video_pes_out_ = 0;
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
  // Each video frame and each audio packet's samples that do not reach the
  // output here are counted once.
  const auto count_audio_dropped = [this, audio, duration] {
    if (audio && duration > 0) audio_samples_dropped_.fetch_add(static_cast<std::uint64_t>(duration));
  };
  const auto dropped = [this, audio, &count_audio_dropped](WriteOutcome why) {
    if (!audio) count_frames(why, 1);
    count_audio_dropped();
    return false;
  };
  AVStream* stream = audio ? audio_stream_ : video_stream_;
  if (data == nullptr || size == 0) return dropped(WriteOutcome::failed);
  if (config_.fifo == nullptr) return dropped(WriteOutcome::failed);  // never opened
  if (stream == nullptr && opened_) return false;                     // no audio stream configured
  // av_new_packet takes an int size, padding included.
  if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return dropped(WriteOutcome::failed);

  if (!opened_ || consecutive_failures_ >= kFailedWritesBeforeRebuild) {
    const WriteOutcome why = opened_ && output_failed_ ? failure_ : WriteOutcome::no_reader;
    // No program tables for nobody: while no reader is there, or once the
    // run is stopping, the packet is dropped and nothing is rebuilt.
    if (stop_requested() || !config_.fifo->reconnect_if_reader_returned()) return dropped(why);
    if (!reopen()) return dropped(WriteOutcome::no_reader);
    stream = audio ? audio_stream_ : video_stream_;
    if (stream == nullptr) return audio ? false : dropped(WriteOutcome::failed);
  }
  if (!audio && video_waits_for_keyframe_) {
    if (!keyframe) {
      // Skipped on purpose, not a failed write.
      if (config_.frames != nullptr) config_.frames->keyframe_wait.fetch_add(1);
      return true;
    }
    video_waits_for_keyframe_ = false;
  }

  std::int64_t& last_dts = audio ? last_audio_dts_ : last_video_dts_;
  if (last_dts != AV_NOPTS_VALUE && last_dts >= dts) {
    // Nothing can follow the largest timestamp.
    if (last_dts == INT64_MAX) return dropped(WriteOutcome::failed);
    dts = last_dts + 1;
    if (pts < dts) pts = dts;
    corrected_non_monotonic_.fetch_add(1);
  }

  const int new_result = avcodec::new_packet(packet_.get(), static_cast<int>(size));
  if (new_result < 0) {
    log_event(LogLevel::error, "mux.new_packet_failed", {{"averror", av_error_text(new_result)}});
    return dropped(WriteOutcome::failed);
  }
  std::memcpy(packet_->data, data, size);
  packet_->stream_index = stream->index;
  packet_->pts = pts;
  packet_->dts = dts;
  packet_->duration = duration;
  if (keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
  const AVRational source_time_base = audio ? AVRational{1, config_.audio_sample_rate} : AVRational{1, config_.fps};
  avcodec::packet_rescale_ts(packet_.get(), source_time_base, stream->time_base);
  last_dts = dts;

  const int result = avformat_library()->interleaved_write_frame(format_context_.get(), packet_.get());
  avcodec::packet_unref(packet_.get());
  if (result >= 0 && !audio) ++video_packets_queued_;
  if (result >= 0 && !output_failed_) {
    consecutive_failures_ = 0;
    (audio ? audio_packets_ : video_packets_).fetch_add(1);
    return true;
  }
  if (result < 0) {
    // Refused before it reached the output.
    write_errors_.fetch_add(1);
    if (!audio) count_frames(WriteOutcome::failed, 1);
  }
  // Refused, or queued into a context whose output already failed.
  count_audio_dropped();
  if (++consecutive_failures_ == 1) {
    log_event(LogLevel::error, "mux.write_frame_failed",
              {{"averror", av_error_text(result < 0 ? result : AVERROR(EPIPE))},
               {"stream", audio ? "audio" : "video"},
               {"hint", "читатель FIFO отпал? контекст будет пересоздан"}});
  }
  // The reader lost part of this context's output (the frames it carried
  // were counted there): the next reader gets a context of its own.
  if (output_failed_) consecutive_failures_ = kFailedWritesBeforeRebuild;
  return false;
}

}  // namespace zel
