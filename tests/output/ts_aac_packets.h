// Real AAC packets for the muxer tests: a 1 kHz tone encoded with
// libavcodec's built-in "aac" encoder the way the program's AAC encoder is
// set up (mono, planar float, global header, so raw packets without ADTS
// and the AudioSpecificConfig as extradata).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace zel::test {

struct AacPacket {
  std::string bytes;
  std::int64_t pts = 0;  // in samples
  std::int64_t duration = 0;
};

class ToneAacEncoder {
 public:
  explicit ToneAacEncoder(int sample_rate = 48000) : sample_rate_(sample_rate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return;
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) return;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = sample_rate;
    context_->bit_rate = 64000;
    context_->time_base = AVRational{1, sample_rate};
    av_channel_layout_default(&context_->ch_layout, 1);
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context_.get(), codec, nullptr) < 0) context_.reset();
  }

  bool ok() const { return context_ != nullptr; }
  const std::uint8_t* extradata() const { return context_->extradata; }
  int extradata_size() const { return context_->extradata_size; }
  // Samples by which each packet leads the frame it was made from.
  int delay() const { return context_->initial_padding; }

  // Encodes `frame_count` frames of the tone whose first sample is stamped
  // `first_sample`, then drains the codec. libavcodec's packets lead their
  // frames by the encoder delay (1024 samples), as it returns them.
  std::vector<AacPacket> encode(std::int64_t first_sample, int frame_count) {
    std::vector<AacPacket> packets;
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    const int frame_size = context_->frame_size > 0 ? context_->frame_size : 1024;
    for (int n = 0; n <= frame_count; ++n) {
      if (n < frame_count) {
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = frame_size;
        frame->sample_rate = sample_rate_;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
        auto* samples = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < frame_size; ++i) {
          const double t = static_cast<double>(n * frame_size + i) / sample_rate_;
          samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        frame->pts = first_sample + static_cast<std::int64_t>(n) * frame_size;
        if (avcodec_send_frame(context_.get(), frame.get()) < 0) return {};
        av_frame_unref(frame.get());
      } else if (avcodec_send_frame(context_.get(), nullptr) < 0) {
        return {};
      }
      while (avcodec_receive_packet(context_.get(), packet.get()) >= 0) {
        packets.push_back(
            {std::string(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size)),
             packet->pts, packet->duration});
        av_packet_unref(packet.get());
      }
    }
    return packets;
  }

 private:
  struct ContextFree {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
  };
  struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
  };
  struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
  };

  int sample_rate_;
  std::unique_ptr<AVCodecContext, ContextFree> context_;
};

}  // namespace zel::test
