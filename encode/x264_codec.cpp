#include "encode/x264_codec.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <x264.h>
}

namespace zel {
namespace {

// The largest quantiser offset, as libavcodec turns a region of interest's
// offset of 1 into one for 8-bit x264.
constexpr float kSkipOffset = 51.0f;

bool parse(x264_param_t& params, const char* name, const std::string& value) {
  return x264_param_parse(&params, name, value.c_str()) == 0;
}

// One x264_encoder_encode call (`in` null: a picture it still holds), its
// output to `sink`; false when x264 fails.
bool encode_into(x264_t* encoder, x264_picture_t* in, const CodedPictureSink& sink) {
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(encoder, &nals, &nal_count, in, &out);
  if (size < 0) return false;
  // The payloads of one call's NAL units follow each other in memory.
  if (size > 0 && nal_count > 0) {
    sink({nals[0].p_payload, static_cast<std::size_t>(size), out.i_pts, out.i_dts, out.b_keyframe != 0});
  }
  return true;
}

}  // namespace

X264Codec::X264Codec() = default;
X264Codec::~X264Codec() { close(); }

void X264Codec::close() noexcept {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

bool X264Codec::open(const X264Settings& settings) {
  close();
  try {
    if (!params_) params_ = std::make_unique<x264_param_t>();
    skip_offsets_.assign(
        static_cast<std::size_t>((settings.width + 15) / 16) * static_cast<std::size_t>((settings.height + 15) / 16),
        kSkipOffset);
  } catch (const std::bad_alloc&) {
    return false;
  }
  x264_param_t& params = *params_;
  if (x264_param_default_preset(&params, settings.preset.c_str(), settings.tune.c_str()) < 0) {
    return false;
  }
  params.i_csp = X264_CSP_I420;
  params.i_width = settings.width;
  params.i_height = settings.height;
  params.i_fps_num = static_cast<std::uint32_t>(settings.fps);
  params.i_fps_den = 1;
  params.i_timebase_num = 1;
  params.i_timebase_den = static_cast<std::uint32_t>(settings.fps);
  params.i_bframe = 0;
  params.i_threads = settings.threads;
  if (settings.refs > 0) params.i_frame_reference = settings.refs;
  if (settings.bitrate_kbps > 0) {
    params.rc.i_rc_method = X264_RC_ABR;
    params.rc.i_bitrate = settings.bitrate_kbps;
    params.rc.i_vbv_max_bitrate = settings.bitrate_kbps;
    params.rc.i_vbv_buffer_size = settings.bitrate_kbps;  // one second
  }
  // What the conversion produces from a desktop's sRGB pixels (see
  // tag_converted_colour): limited range, the BT.601 matrix, BT.709
  // primaries and transfer.
  params.vui.b_fullrange = 0;
  params.vui.i_colmatrix = 6;
  params.vui.i_colorprim = 1;
  params.vui.i_transfer = 1;

  // qpmin: a simple screen stops at that quality instead of spending the
  // whole bit rate on refinements nobody sees (bench/rate-control-psnr.sh).
  // aq-mode with a strength too small to matter (luma PSNR of scrolling text
  // unchanged) makes x264 take the quantiser offsets that mark a repeat it
  // encodes itself; it ignores them without.
  const std::pair<const char*, std::string> options[] = {
      {"keyint", std::to_string(settings.gop_size)},
      {"min-keyint", std::to_string(settings.min_keyint)},
      {"scenecut", "0"},
      {"repeat-headers", "1"},
      {"annexb", "1"},
      {"aud", "1"},
      {"qpmin", std::to_string(settings.min_quantiser)},
      {"aq-mode", "1"},
      {"aq-strength", "0.01"},
      {"level", "3.1"},
  };
  for (const auto& [name, value] : options) {
    if (!parse(params, name, value)) return false;
  }
  if (x264_param_apply_profile(&params, "baseline") < 0) {
    return false;
  }
  encoder_ = x264_encoder_open(&params);
  if (encoder_ == nullptr) {
    return false;
  }
  bitrate_kbps_ = settings.bitrate_kbps;
  return true;
}

bool X264Codec::encode(const AVFrame& picture, std::int64_t pts, bool keyframe, bool skip_all, int bitrate_kbps,
                       const CodedPictureSink& sink) {
  if (encoder_ == nullptr) return false;
  if (bitrate_kbps > 0 && bitrate_kbps_ > 0 && bitrate_kbps != bitrate_kbps_) {
    x264_param_t& params = *params_;
    params.rc.i_bitrate = bitrate_kbps;
    params.rc.i_vbv_max_bitrate = bitrate_kbps;
    if (x264_encoder_reconfig(encoder_, &params) == 0) bitrate_kbps_ = bitrate_kbps;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    in.img.plane[i] = picture.data[i];
    in.img.i_stride[i] = picture.linesize[i];
  }
  in.i_pts = pts;
  in.i_type = keyframe ? X264_TYPE_KEYFRAME : X264_TYPE_AUTO;
  if (skip_all) in.prop.quant_offsets = skip_offsets_.data();  // ours: x264 frees nothing

  return encode_into(encoder_, &in, sink);
}

void X264Codec::drain(const CodedPictureSink& sink) {
  if (encoder_ == nullptr) return;
  while (x264_encoder_delayed_frames(encoder_) > 0) {
    if (!encode_into(encoder_, nullptr, sink)) break;
  }
}

}  // namespace zel
