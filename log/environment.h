// Environment variables as configuration. Callers that must read a variable
// once per process keep the result in a function-local static.
#pragma once

namespace zel {

// Set when non-empty and not "0".
bool env_switch(const char* name) noexcept;

// The variable as a base-10 int; `fallback` when unset, empty or unreadable.
int env_int(const char* name, int fallback) noexcept;

}  // namespace zel
