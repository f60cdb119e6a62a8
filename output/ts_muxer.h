// MPEG-TS output: wraps the H.264 packets and, when configured, the AAC
// packets into one transport stream (libavformat's "mpegts") and hands the
// bytes to the FIFO writer. After the FIFO reader changed, the whole output
// context is rebuilt so that the new reader starts with fresh program tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "encode/libav_handles.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace zel {

class FifoWriter;
struct FrameWriteCounters;
enum class WriteOutcome;

struct TsMuxerConfig {
  FifoWriter* fifo = nullptr;  // not owned; must not be null
  // Not owned, may be null: where each video frame given to write_video is
  // counted once its fate is known (written whole, or why not).
  FrameWriteCounters* frames = nullptr;
  int fps = 10;  // the video time base is 1/fps
  int width = 1280;
  int height = 720;
  int audio_sample_rate = 0;  // 0: no audio stream; the audio time base is 1/audio_sample_rate
  int audio_channels = 1;
  // The AAC AudioSpecificConfig; not owned, read again at every (re)opening,
  // so its owner must outlive the muxer.
  const std::uint8_t* audio_extradata = nullptr;
  int audio_extradata_size = 0;
};

struct MuxCounters {
  std::uint64_t video_packets = 0;
  std::uint64_t audio_packets = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t corrected_non_monotonic = 0;
  std::uint64_t reopens = 0;
  // Samples of AAC packets that never reached a reader: dropped while no
  // reader was there, or queued into a context whose output had failed.
  std::uint64_t audio_samples_dropped = 0;
};

class TsMuxer {
 public:
  using ReopenedCallback = std::function<void()>;

  TsMuxer();
  ~TsMuxer();
  TsMuxer(const TsMuxer&) = delete;
  TsMuxer& operator=(const TsMuxer&) = delete;

  // Builds the output context and writes the header. True at once (the new
  // config ignored) when already open.
  bool open(const TsMuxerConfig& config);

  // Timestamps in 1/fps units; a dts of AV_NOPTS_VALUE means "same as pts".
  // A dts that does not increase is raised to the last one + 1.
  bool write_video(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe);
  // pts and duration in samples; every AAC packet is a keyframe with dts = pts.
  bool write_audio(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration);

  // Writes the trailer and releases the output context; safe twice.
  void close();

  void counters(MuxCounters& out) const noexcept;

  // Runs after each successful rebuild, under the muxer lock; set it before open.
  void set_on_reopened(ReopenedCallback callback);

 private:
  struct FormatContextFree {
    void operator()(AVFormatContext* context) const noexcept;
  };
  struct IoContextFree {
    void operator()(AVIOContext* context) const noexcept;
  };
  using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
  using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;

  static int write_output(void* opaque, const std::uint8_t* buffer, int size);
  bool open_context();
  void close_context(bool write_trailer);
  bool reopen();
  void count_frames(WriteOutcome outcome, std::uint64_t frames);
  // Video PES packets that begin in `size` more bytes of the output.
  std::uint64_t video_pes_starts(const std::uint8_t* data, std::size_t size);
  bool write_packet(bool audio, const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t dts,
                    std::int64_t duration, bool keyframe);

  TsMuxerConfig config_;
  FormatContextPtr format_context_;
  IoContextPtr io_context_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  PacketPtr packet_;
  bool opened_ = false;
  std::int64_t last_video_dts_;
  std::int64_t last_audio_dts_;
  std::mutex mutex_;

  std::atomic<std::uint64_t> video_packets_{0};
  std::atomic<std::uint64_t> audio_packets_{0};
  std::atomic<std::uint64_t> audio_samples_dropped_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  std::atomic<std::uint64_t> corrected_non_monotonic_{0};
  std::atomic<std::uint64_t> reopens_{0};
  int consecutive_failures_ = 0;
  // Under mutex_: the output of the current libavformat call could not be
  // written, and why. The call itself is told it went out (a failed write
  // would stick to the context), and the muxer rebuilds the context for the
  // next reader.
  bool output_failed_ = false;
  WriteOutcome failure_{};
  // Under mutex_, since the context was opened: video packets it took, and
  // video PES packets that reached the output (the rest wait in its queue);
  // where in its 188-byte packet the output is, and the header bytes of a
  // packet split between two writes.
  std::uint64_t video_packets_queued_ = 0;
  std::uint64_t video_pes_out_ = 0;
  std::size_t ts_offset_ = 0;
  std::uint8_t split_header_[3] = {};
  bool video_waits_for_keyframe_ = false;
  ReopenedCallback on_reopened_;
};

}  // namespace zel
