/*
 * Saves four environment variables, clears them and sets XDG_RUNTIME_DIR to the temporary folder;
 * the destructor sets or unsets each as it was.
 */
#include "tests/support/pipewire_runtime.h"

#include <cstdlib>

namespace zel::test {

EmptyPipewireRuntime::EmptyPipewireRuntime() {
  for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CORE"}) {
    const char* value = std::getenv(name);
    // Copied into a string before unsetenv, which may invalidate the pointer getenv returned.
    saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
    ::unsetenv(name);
  }
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
}

EmptyPipewireRuntime::~EmptyPipewireRuntime() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace zel::test
