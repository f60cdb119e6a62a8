#include "base/environment.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zel {

bool env_switch(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

int env_int(const char* name, int fallback) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  // Read as std::stoi does: the digits at the start count, the rest is ignored.
  if (end == value || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    return fallback;
  }
  return static_cast<int>(parsed);
}

}  // namespace zel
