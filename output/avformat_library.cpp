#include "output/avformat_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "log/event_log.h"

namespace zel {
namespace {

// The soname of the libavformat these headers describe: another major
// version may lay out its structures differently.
const std::string& library_name() {
  static const std::string name = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  return name;
}

bool load(AvformatLibrary& library) {
  std::string error;
  void* handle = open_shared_library(library_name(), error);
  if (handle != nullptr) {
    std::string missing;
    resolve_symbol(handle, "avformat_alloc_output_context2", library.alloc_output_context2, missing);
    resolve_symbol(handle, "avformat_free_context", library.free_context, missing);
    resolve_symbol(handle, "avformat_new_stream", library.new_stream, missing);
    resolve_symbol(handle, "avformat_write_header", library.write_header, missing);
    resolve_symbol(handle, "av_interleaved_write_frame", library.interleaved_write_frame, missing);
    resolve_symbol(handle, "av_write_trailer", library.write_trailer, missing);
    resolve_symbol(handle, "avio_alloc_context", library.alloc_io_context, missing);
    resolve_symbol(handle, "avio_context_free", library.free_io_context, missing);
    if (missing.empty()) return true;  // the handle stays open for the process's life
    error = "no symbol " + missing;
    dlclose(handle);
  }
  log_event(LogLevel::error, "mux.library_unavailable", {{"library", library_name()}, {"error", error}});
  return false;
}

}  // namespace

const AvformatLibrary* avformat_library() noexcept {
  static AvformatLibrary library{};
  static bool loaded = false;
  static std::once_flag once;
  try {
    std::call_once(once, [] { loaded = load(library); });
  } catch (...) {
    return nullptr;
  }
  return loaded ? &library : nullptr;
}

}  // namespace zel
