#include "encode/libav_handles.h"

#include "encode/avcodec_library.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace zel {

void CodecContextFree::operator()(AVCodecContext* context) const noexcept { avcodec::free_context(&context); }
void FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const noexcept { avcodec::packet_free(&packet); }

std::string av_error_text(int error) {
  // Room to spare over AV_ERROR_MAX_STRING_SIZE: a text is never cut.
  char text[256] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace zel
