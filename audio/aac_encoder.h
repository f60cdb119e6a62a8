// Turns interleaved 16-bit PCM into mono AAC packets (libavcodec's built-in
// "aac" encoder) stamped on the shared media clock. Every input frame is
// downmixed to one channel; samples are collected until a whole AAC frame is
// there. The AudioSpecificConfig (extradata) is what a muxer needs for the
// stream's parameters.
//
//   MediaClock clock;
//   AacEncoder encoder;
//   encoder.init({48000, 1, 64}, &clock);
//   encoder.set_packet_callback([](const std::uint8_t* data, std::size_t size,
//                                  std::int64_t pts, std::int64_t duration) { ... });
//   encoder.push_pcm(samples, frames, channels);   // from the capture's PCM callback
//   encoder.flush();                               // once, after the capture stopped
//
// Failures are reported as events and by false results; nothing throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "encode/libav_handles.h"
#include "encode/media_clock.h"

struct AVCodec;

namespace zel {

struct AacEncoderConfig {
  int sample_rate = 48000;  // below 1 becomes 48000
  int channels = 1;         // below 1 becomes 1
  int bitrate_kbps = 64;    // used as given
};

struct AacEncoderCounters {
  std::uint64_t frames_encoded = 0;   // frames accepted by the codec
  std::uint64_t packets_emitted = 0;  // packets received from the codec
  std::uint64_t bytes_emitted = 0;    // their total size
  std::uint64_t pts_resyncs = 0;      // forward jumps of the sample timeline
  std::uint64_t samples_skipped = 0;  // samples those jumps left out (gaps in the track)
  std::uint64_t samples_pushed = 0;   // input frames given to push_pcm
};

// Raw AAC (no ADTS header), valid only during the call; pts and duration in
// samples (time base 1/sample_rate). Called with the encoder's lock held.
using AacPacketCallback =
    std::function<void(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration)>;

class AacEncoder {
 public:
  AacEncoder();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Opens the codec. `clock` (not owned, required) must outlive the encoder.
  // True at once when already initialised; after a failure every later call
  // does nothing.
  bool init(const AacEncoderConfig& config, const MediaClock* clock);

  // Before audio flows. What the callback throws is discarded.
  void set_packet_callback(AacPacketCallback callback);

  // Downmixes and encodes every whole AAC frame that is ready. False before
  // init, for no samples, or when a frame failed (the rest stays pending).
  // `channels` below 1 counts as 1.
  bool push_pcm(const std::int16_t* samples, std::size_t frames, int channels);

  // Encodes what is left (padded with silence to a whole frame) and drains
  // the codec into the packet callback.
  void flush();

  // Before flush, once the input has stopped: silence from where the track
  // ends now up to `end_pts` (in samples), so that it ends with the video.
  // At most one second; nothing before the first frame or when the track
  // already reaches that far. Returns the samples added.
  std::int64_t pad_to(std::int64_t end_pts);
  // Where the track ends so far, in samples, counting what is pending; empty
  // before the first frame.
  std::optional<std::int64_t> end_pts() const;

  // Each counter read atomically; callable from any thread.
  void counters(AacEncoderCounters& out) const;

  // The AudioSpecificConfig; null and 0 before init created the codec
  // context. Valid until the encoder is destroyed.
  const std::uint8_t* extradata() const;
  int extradata_size() const;

  // After init: the configured values with their defaults applied.
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  int frame_size() const { return frame_size_; }
  // Downmixed samples waiting for a whole frame.
  std::size_t pending_samples() const;

 private:
  // Both with `mutex_` held.
  bool encode_frame();
  int receive_packets();

  int sample_rate_ = 48000;
  int channels_ = 1;
  int bitrate_kbps_ = 64;
  const MediaClock* clock_ = nullptr;
  SampleTimeline timeline_;
  const AVCodec* codec_ = nullptr;
  CodecContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  int frame_size_ = 1024;
  std::vector<float> pending_;
  bool initialized_ = false;
  AacPacketCallback packet_callback_;
  std::atomic<std::uint64_t> frames_encoded_{0};
  std::atomic<std::uint64_t> packets_emitted_{0};
  std::atomic<std::uint64_t> bytes_emitted_{0};
  std::atomic<std::uint64_t> pts_resyncs_{0};
  std::atomic<std::uint64_t> samples_skipped_{0};
  std::atomic<std::uint64_t> samples_pushed_{0};
  mutable std::mutex mutex_;
};

}  // namespace zel
