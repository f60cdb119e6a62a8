#include "base/shared_library.h"

namespace zel {

void* open_shared_library(const std::string& soname, std::string& error) noexcept {
  void* library = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* message = dlerror();
    error = message != nullptr ? message : "dlopen failed";
  }
  return library;
}

}  // namespace zel
