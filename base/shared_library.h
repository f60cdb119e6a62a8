// Libraries loaded at run time, when a run first needs them, and kept for the
// process's life (their users go on calling into them).
#pragma once

#include <dlfcn.h>

#include <string>

namespace zel {

// dlopen with RTLD_NOW | RTLD_LOCAL, so that its symbols stay out of the way
// of everything loaded later. Null on failure, with the loader's message in
// `error`.
void* open_shared_library(const std::string& soname, std::string& error) noexcept;

// Points `function` at `symbol`; the first symbol missing goes to `missing`.
template <typename Function>
void resolve_symbol(void* library, const char* symbol, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(dlsym(library, symbol));
  if (function == nullptr && missing.empty()) missing = symbol;
}

}  // namespace zel
