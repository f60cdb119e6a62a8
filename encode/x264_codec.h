// libx264 through its own API: the H.264 encoder of every run that asks for
// no other, without libavcodec and the libraries it maps (see
// encode/avcodec_library.h). The settings are the ones libavcodec's libx264
// wrapper made of the same options, so the stream is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;
typedef struct x264_t x264_t;
struct x264_param_t;

namespace zel {

struct X264Settings {
  int width = 0;
  int height = 0;
  int fps = 0;           // time base 1/fps
  int bitrate_kbps = 0;  // 0: constant quality (CRF 23); otherwise ABR capped by a 1 s buffer
  int gop_size = 0;      // frames between keyframes
  int min_keyint = 0;
  int threads = 1;
  int refs = 0;  // applied when > 0
  int min_quantiser = 0;
  std::string preset;
  std::string tune;
};

// One coded picture: Annex-B bytes valid only during the call.
struct CodedPicture {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  bool keyframe = false;
};
using CodedPictureSink = std::function<void(const CodedPicture&)>;

class X264Codec {
 public:
  X264Codec();
  ~X264Codec();
  X264Codec(const X264Codec&) = delete;
  X264Codec& operator=(const X264Codec&) = delete;

  // False when x264 refuses the settings (it says why on standard error).
  bool open(const X264Settings& settings);
  bool is_open() const noexcept { return encoder_ != nullptr; }
  // Safe twice, and without open.
  void close() noexcept;

  // Encodes `picture` (YUV420P at the settings' size). `keyframe` forces an
  // IDR; `skip_all` gives every macroblock the largest quantiser offset (a
  // repeat of the reference costs no bits then); `bitrate_kbps` is this
  // frame's rate when it differs from the last (x264 is reconfigured).
  // False when x264 fails.
  bool encode(const AVFrame& picture, std::int64_t pts, bool keyframe, bool skip_all, int bitrate_kbps,
              const CodedPictureSink& sink);
  // The pictures x264 still holds, at the end of the stream.
  void drain(const CodedPictureSink& sink);

 private:
  x264_t* encoder_ = nullptr;
  // The parameters it was opened with, reused to reconfigure the rate.
  std::unique_ptr<x264_param_t> params_;
  int bitrate_kbps_ = 0;
  std::vector<float> skip_offsets_;
};

}  // namespace zel
