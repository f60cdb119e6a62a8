// Owners for the libav codec context, frame and packet that the encoders and
// the muxer hold, and the readable text of a libav error code.
#pragma once

#include <memory>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zel {

struct CodecContextFree {
  void operator()(AVCodecContext* context) const noexcept;
};
struct FrameFree {
  void operator()(AVFrame* frame) const noexcept;
};
struct PacketFree {
  void operator()(AVPacket* packet) const noexcept;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// av_strerror's text for a negative AVERROR code.
std::string av_error_text(int error);

}  // namespace zel
