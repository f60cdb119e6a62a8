/*
 * Forwards calls to libavcodec through a table of function pointers that is filled at run time.
 * Every wrapper asks library() for the table; the first request opens the shared library and looks
 * up all the symbols, and later ones, from whichever thread, reuse the outcome. The table is all
 * or nothing: a wrapper gets either a complete one or null, and then returns its own failure value
 * or does nothing. Callers therefore need no set-up call.
 */
#include "encode/avcodec_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "log/event_log.h"

namespace zel::avcodec {
namespace {

// decltype only takes each function's type from the header and never refers to the function
// itself, so nothing here makes the linker want libavcodec. A new function needs a member here, a
// lookup in load() and a wrapper below.
struct Library {
  decltype(&avcodec_find_encoder_by_name) find_encoder_by_name;
  decltype(&avcodec_find_encoder) find_encoder;
  decltype(&avcodec_alloc_context3) alloc_context;
  decltype(&avcodec_open2) open;
  decltype(&avcodec_send_frame) send_frame;
  decltype(&avcodec_receive_packet) receive_packet;
  decltype(&avcodec_flush_buffers) flush_buffers;
  decltype(&avcodec_free_context) free_context;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  decltype(&av_packet_unref) packet_unref;
  decltype(&av_new_packet) new_packet;
  decltype(&av_packet_rescale_ts) packet_rescale_ts;
};

// The soname of the libavcodec these headers describe: another major
// version may lay out its structures differently.
const std::string& library_name() {
  // With headers of major version 60, for instance, this is "libavcodec.so.60".
  static const std::string name = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
  return name;
}

bool load(Library& library) {
  std::string error;
  void* handle = open_shared_library(library_name(), error);
  if (handle != nullptr) {
    // Gathers the failed lookups across the whole list; the table counts as usable only if this is
    // still empty at the end.
    std::string missing;
    resolve_symbol(handle, "avcodec_find_encoder_by_name", library.find_encoder_by_name, missing);
    resolve_symbol(handle, "avcodec_find_encoder", library.find_encoder, missing);
    resolve_symbol(handle, "avcodec_alloc_context3", library.alloc_context, missing);
    resolve_symbol(handle, "avcodec_open2", library.open, missing);
    resolve_symbol(handle, "avcodec_send_frame", library.send_frame, missing);
    resolve_symbol(handle, "avcodec_receive_packet", library.receive_packet, missing);
    resolve_symbol(handle, "avcodec_flush_buffers", library.flush_buffers, missing);
    resolve_symbol(handle, "avcodec_free_context", library.free_context, missing);
    resolve_symbol(handle, "av_packet_alloc", library.packet_alloc, missing);
    resolve_symbol(handle, "av_packet_free", library.packet_free, missing);
    resolve_symbol(handle, "av_packet_unref", library.packet_unref, missing);
    resolve_symbol(handle, "av_new_packet", library.new_packet, missing);
    resolve_symbol(handle, "av_packet_rescale_ts", library.packet_rescale_ts, missing);
    if (missing.empty()) return true;  // the handle stays open for the process's life
    error = "no symbol " + missing;
    // Pointers already looked up go stale here. Returning false keeps library() from handing out
    // the table that holds them.
    dlclose(handle);
  }
  log_event(LogLevel::error, "encoder.library_unavailable", {{"library", library_name()}, {"error", error}});
  return false;
}

// Loads at most once with success or with an ordinary failure: a false from load() also completes
// the once flag, so there is no second try and no second event. An exception leaves the flag
// unset, so that call gets null and the next one tries again. It is caught here because leaving a
// noexcept function would end the process.
const Library* library() noexcept {
  static Library loaded_library{};
  static bool loaded = false;
  static std::once_flag once;
  try {
    std::call_once(once, [] { loaded = load(loaded_library); });
  } catch (...) {
    return nullptr;
  }
  return loaded ? &loaded_library : nullptr;
}

}  // namespace

// Null means either that the library is unavailable or that it has no encoder of this name; the
// caller cannot tell the two apart.
const AVCodec* find_encoder_by_name(const char* name) noexcept {
  const Library* l = library();
  return l != nullptr ? l->find_encoder_by_name(name) : nullptr;
}
const AVCodec* find_encoder(AVCodecID id) noexcept {
  const Library* l = library();
  return l != nullptr ? l->find_encoder(id) : nullptr;
}
AVCodecContext* alloc_context(const AVCodec* codec) noexcept {
  const Library* l = library();
  return l != nullptr ? l->alloc_context(codec) : nullptr;
}
// Passes no options dictionary, so whatever the codec needs has to be set on the context
// beforehand.
int open(AVCodecContext* context, const AVCodec* codec) noexcept {
  const Library* l = library();
  return l != nullptr ? l->open(context, codec, nullptr) : AVERROR(ENOSYS);
}
int send_frame(AVCodecContext* context, const AVFrame* frame) noexcept {
  const Library* l = library();
  return l != nullptr ? l->send_frame(context, frame) : AVERROR(ENOSYS);
}
// ENOSYS differs from the EAGAIN and end-of-stream codes, so a loop that drains packets can tell a
// missing library from an encoder that just has nothing ready.
int receive_packet(AVCodecContext* context, AVPacket* packet) noexcept {
  const Library* l = library();
  return l != nullptr ? l->receive_packet(context, packet) : AVERROR(ENOSYS);
}
void flush_buffers(AVCodecContext* context) noexcept {
  if (const Library* l = library()) l->flush_buffers(context);
}
// Doing nothing without the library leaks nothing, since alloc_context gave out no context then.
// The same holds for packet_free and packet_alloc.
void free_context(AVCodecContext** context) noexcept {
  if (const Library* l = library()) l->free_context(context);
}
AVPacket* packet_alloc() noexcept {
  const Library* l = library();
  return l != nullptr ? l->packet_alloc() : nullptr;
}
void packet_free(AVPacket** packet) noexcept {
  if (const Library* l = library()) l->packet_free(packet);
}
void packet_unref(AVPacket* packet) noexcept {
  if (const Library* l = library()) l->packet_unref(packet);
}
int new_packet(AVPacket* packet, int size) noexcept {
  const Library* l = library();
  return l != nullptr ? l->new_packet(packet, size) : AVERROR(ENOSYS);
}
// Converts the packet's times between time bases: a pts of 3 in 1/10 s becomes 27000 in 1/90000 s.
// Without the library the packet is left as it was, and no error is reported.
void packet_rescale_ts(AVPacket* packet, AVRational from, AVRational to) noexcept {
  if (const Library* l = library()) l->packet_rescale_ts(packet, from, to);
}

}  // namespace zel::avcodec
