// Environment variables as configuration. Callers that must read a variable
// once per process keep the result in a function-local static.
#pragma once

namespace zel {

// Set when non-empty and not "0".
bool env_switch(const char* name) noexcept;

// The variable read as std::stoi reads it (leading blanks and a sign allowed,
// trailing text ignored); `fallback` when unset, empty, without digits or out
// of the int range.
int env_int(const char* name, int fallback) noexcept;

}  // namespace zel
