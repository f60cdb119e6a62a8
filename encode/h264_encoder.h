// Raw video frames in, H.264 Annex-B packets out (libx264 itself, or another
// encoder through libavcodec), plus a JPEG snapshot of the last scaled frame
// on request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "encode/frame_converter.h"
#include "encode/h264_repeat_picture.h"
#include "encode/jpeg_snapshot.h"
#include "encode/libav_handles.h"
#include "encode/x264_codec.h"

struct AVCodec;

namespace zel {

class MediaClock;

struct EncoderConfig {
  int width = 1280;
  int height = 720;
  int fps = 10;  // codec time base is 1/fps
  int bitrate_kbps = 1200;
  std::string encoder_name = "libx264";
  std::string preset = "ultrafast";  // libx264 only
  std::string tune = "zerolatency";  // libx264 only
  int gop_seconds = 2;               // keyframe interval: gop_seconds * fps frames
  int refs = 1;                      // applied when > 0
  int threads = 0;                   // > 0 overrides the encoder's own choice for the output size
  // libx264 only: the smallest quantiser the rate control may choose, the
  // quality at which a simple screen stops costing more (0: none).
  int min_quantiser = kDefaultMinQuantiser;
  // libx264 only: a repeat that is not due to be a keyframe is written as a
  // picture of skipped macroblocks without the codec (H264RepeatPicture),
  // where the stream allows it.
  bool repeats_without_codec = true;

  static constexpr int kDefaultMinQuantiser = 18;
};

struct EncoderStats {
  std::uint64_t frames_encoded = 0;
  std::uint64_t frames_dropped_encode = 0;
  std::uint64_t packets_emitted = 0;
  std::uint64_t bytes_emitted = 0;
  std::uint64_t keyframes_emitted = 0;
};

// One encoded packet: Annex-B bytes valid only during the call, timestamps in
// the codec time base 1/fps.
using PacketCallback =
    std::function<void(const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe)>;

class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Opens the codec and allocates the reusable frame and packet. A failed init
  // leaves the encoder uninitialized; it may be retried. A frame rate below 1
  // or above 10^9 (a frame period under 1 ns), or a GOP beyond INT_MAX
  // frames, is refused as encoder.open_failed with EINVAL.
  bool init(const EncoderConfig& config);
  bool initialized() const noexcept { return initialized_; }
  const EncoderConfig& config() const noexcept { return config_; }

  void set_packet_callback(PacketCallback callback);
  // Non-owning; the clock must outlive the encoder. Without one, pts count up from 1.
  void set_media_clock(MediaClock* clock) noexcept { media_clock_ = clock; }

  // Called before every frame; cheap when nothing changed. A new input format
  // or size drains the codec (packets still reach the callback) and rebuilds
  // the converter.
  bool configure_input(std::uint32_t spa_format, int width, int height);
  // Converts the frame straight from `data` and encodes it. `size` is the
  // number of readable bytes at `data` (the PipeWire chunk's size): a frame
  // is refused (encoder.frame_too_small, counted as dropped) unless it covers
  // every byte the conversion reads, so a buffer without a chunk (size 0)
  // never reaches the converter. `stride` is the chunk's signed stride
  // widened to 64 bits: 0 means tightly packed rows; a negative one or one
  // beyond INT_MAX is refused. NV12's chroma plane follows at stride * height.
  bool encode(const void* data, std::size_t size, std::size_t stride);
  // Encodes the last converted picture again with a new pts, converting
  // nothing: a keepalive repeat of the same source frame. False, and counted
  // as dropped, when no picture was converted since init or since the input
  // last changed.
  bool encode_repeat();
  // Any thread. Requests before the next frame merge into one I picture.
  void request_keyframe() noexcept { force_keyframe_.store(true); }
  // Drains the codec at shutdown.
  void flush();
  // One frame period past the newest frame's pts (time base 1/fps): after
  // flush, where the video track ends. Empty before the first frame.
  std::optional<std::int64_t> end_pts();
  EncoderStats stats() const noexcept;
  // Source frames converted so far; repeats do not add to it.
  std::uint64_t frames_converted() const noexcept { return frames_converted_.load(); }

  // A JPEG snapshot of the last scaled frame at the target size, written
  // atomically (path + ".tmp", then rename). Call only from the packet
  // callback: it runs under the encoder mutex, which guards the frame and the
  // snapshot writer, so this takes no lock of its own.
  bool write_snapshot(const std::string& path);

 private:
  // The codec thread count used when EncoderConfig.threads is 0: one thread
  // up to 2560x1440, two above, for low delay at the least CPU.
  static int default_thread_count(int width, int height) noexcept;
  bool open_codec();
  bool open_libav_codec(int threads);
  bool codec_open() const noexcept;
  void close_codec() noexcept;
  bool make_frame_writable();
  bool send_picture(bool repeat);
  bool send_to_x264(std::int64_t pts, bool keyframe, bool repeat);
  void send_repeat_picture(std::int64_t pts);
  int receive_packets();
  void deliver_packet(const CodedPicture& picture);
  void hand_on(std::span<const std::uint8_t> bytes, std::int64_t pts, std::int64_t dts, bool keyframe);
  void drain_codec();
  bool reset_after_drain();

  EncoderConfig config_;
  int gop_size_ = 0;
  // libx264 runs through its own API; any other encoder through libavcodec.
  bool uses_x264_ = false;
  X264Codec x264_;
  const AVCodec* codec_ = nullptr;
  CodecContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;

  FrameConverter converter_;
  std::uint32_t input_spa_format_ = 0;
  int input_width_ = 0;
  int input_height_ = 0;
  int input_pix_fmt_ = -1;
  // The frame holds a converted picture of the current input.
  bool picture_ready_ = false;

  std::atomic<bool> force_keyframe_{false};
  // Packets since the last keyframe.
  int frames_since_keyframe_ = 0;
  H264RepeatPicture repeat_picture_;
  std::int64_t repeats_since_codec_frame_ = 0;
  std::int64_t last_pts_ = 0;
  bool have_pts_ = false;
  MediaClock* media_clock_ = nullptr;
  bool initialized_ = false;
  PacketCallback packet_callback_;

  std::atomic<std::uint64_t> frames_encoded_{0};
  std::atomic<std::uint64_t> frames_dropped_encode_{0};
  std::atomic<std::uint64_t> packets_emitted_{0};
  std::atomic<std::uint64_t> bytes_emitted_{0};
  std::atomic<std::uint64_t> keyframes_emitted_{0};
  std::atomic<std::uint64_t> frames_converted_{0};

  std::mutex mutex_;

  // Made by init, at the target size.
  std::optional<JpegSnapshotWriter> snapshot_;
};

}  // namespace zel
