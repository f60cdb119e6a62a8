// Raw video frames in, H.264 Annex-B packets out (libavcodec), plus a JPEG
// snapshot of the last scaled frame on request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "encode/libav_handles.h"

struct AVCodec;
struct SwsContext;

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
  int threads = 0;                   // applied when > 0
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

namespace detail {
struct SwsFree { void operator()(SwsContext* context) const noexcept; };
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
}  // namespace detail

class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Opens the codec and allocates the reusable frame and packet. A failed init
  // leaves the encoder uninitialized; it may be retried.
  bool init(const EncoderConfig& config);
  bool initialized() const noexcept { return initialized_; }
  const EncoderConfig& config() const noexcept { return config_; }

  void set_packet_callback(PacketCallback callback);
  // Non-owning; the clock must outlive the encoder. Without one, pts count up from 1.
  void set_media_clock(MediaClock* clock) noexcept { media_clock_ = clock; }

  // Called before every frame; cheap when nothing changed. A new input format
  // or size drains the codec (packets still reach the callback) and rebuilds
  // the scaler.
  bool configure_input(std::uint32_t spa_format, int width, int height);
  // `size` bounds how much of `data` is read when non-zero; NV12's chroma
  // plane follows at stride * height.
  bool encode(const void* data, std::size_t size, std::size_t stride);
  // Any thread. Requests before the next frame merge into one I picture.
  void request_keyframe() noexcept { force_keyframe_.store(true); }
  // Drains the codec at shutdown.
  void flush();
  EncoderStats stats() const noexcept;

  // JPEG snapshots of the last scaled frame at the target size, written
  // atomically (path + ".tmp", then rename). Call only from the packet
  // callback, which runs under the encoder mutex.
  bool ensure_jpeg_encoder();
  bool write_snapshot(const std::string& path);

 private:
  bool open_codec();
  int receive_packets();
  void drain_codec();
  bool reset_after_drain();

  EncoderConfig config_;
  const AVCodec* codec_ = nullptr;
  CodecContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;

  detail::SwsPtr scaler_;
  std::uint32_t input_spa_format_ = 0;
  int input_width_ = 0;
  int input_height_ = 0;
  int input_pix_fmt_ = -1;

  std::atomic<bool> force_keyframe_{false};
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

  std::mutex mutex_;

  CodecContextPtr jpeg_context_;
  PacketPtr jpeg_packet_;
  bool jpeg_ready_ = false;
  bool jpeg_attempted_ = false;
};

}  // namespace zel
