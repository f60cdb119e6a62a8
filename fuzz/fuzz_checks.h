// What the fuzz targets assert. A failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace zel::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// Whether nlohmann/json accepts `text` as a string, that is valid UTF-8.
inline bool valid_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace zel::fuzz
