// libavcodec, loaded the first time a run needs it rather than linked: the
// H.264 encoder drives libx264 itself, so only a hardware encoder, a JPEG
// snapshot, or the AAC track and packets of an MPEG-TS output call into it.
// Linked, it maps 70 more libraries (AV1, HEVC, SVG, ICU, XML, teletext and
// more) into every run: 115 shared objects instead of 45, and 12 MB more Pss
// on a desktop where nothing else maps them (30.5 MB against 18.6 MB).
//
// Each call loads the library on first use; when it cannot be loaded (one
// encoder.library_unavailable event), the calls fail as libavcodec's own do:
// null, or AVERROR(ENOSYS).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zel::avcodec {

const AVCodec* find_encoder_by_name(const char* name) noexcept;
const AVCodec* find_encoder(AVCodecID id) noexcept;
AVCodecContext* alloc_context(const AVCodec* codec) noexcept;
int open(AVCodecContext* context, const AVCodec* codec) noexcept;
int send_frame(AVCodecContext* context, const AVFrame* frame) noexcept;
int receive_packet(AVCodecContext* context, AVPacket* packet) noexcept;
void flush_buffers(AVCodecContext* context) noexcept;
void free_context(AVCodecContext** context) noexcept;

AVPacket* packet_alloc() noexcept;
void packet_free(AVPacket** packet) noexcept;
void packet_unref(AVPacket* packet) noexcept;
int new_packet(AVPacket* packet, int size) noexcept;
void packet_rescale_ts(AVPacket* packet, AVRational from, AVRational to) noexcept;

}  // namespace zel::avcodec
