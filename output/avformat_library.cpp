#include "output/avformat_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "log/event_log.h"

namespace zel {
namespace {

// The soname of the libavformat these headers describe: another major
// version may lay out its structures differently.
const std::string& library_name() {
  static const std::string name = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  return name;
}

template <typename Function>
bool resolve(void* handle, const char* symbol, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(dlsym(handle, symbol));
  if (function == nullptr && missing.empty()) missing = symbol;
  return function != nullptr;
}

bool load(AvformatLibrary& library) {
  // RTLD_LOCAL: its symbols stay out of the way of everything loaded later.
  void* handle = dlopen(library_name().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    log_event(LogLevel::error, "mux.library_unavailable",
              {{"library", library_name()}, {"error", error != nullptr ? error : "dlopen failed"}});
    return false;
  }
  std::string missing;
  resolve(handle, "avformat_alloc_output_context2", library.alloc_output_context2, missing);
  resolve(handle, "avformat_free_context", library.free_context, missing);
  resolve(handle, "avformat_new_stream", library.new_stream, missing);
  resolve(handle, "avformat_write_header", library.write_header, missing);
  resolve(handle, "av_interleaved_write_frame", library.interleaved_write_frame, missing);
  resolve(handle, "av_write_trailer", library.write_trailer, missing);
  resolve(handle, "avio_alloc_context", library.alloc_io_context, missing);
  resolve(handle, "avio_context_free", library.free_io_context, missing);
  if (!missing.empty()) {
    log_event(LogLevel::error, "mux.library_unavailable",
              {{"library", library_name()}, {"error", "no symbol " + missing}});
    dlclose(handle);
    return false;
  }
  return true;  // the handle stays open for the process's life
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
