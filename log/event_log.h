// The process-wide event log: one JSON line (or text line) per event on
// standard error. Safe to call from any thread; never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zel {

enum class LogLevel : int { debug = 0, info = 1, warn = 2, error = 3 };

// Fields of one event. A std::map-backed object, so keys come out sorted.
// Anything that is not an object (a null, say) counts as "no fields".
using LogFields = nlohmann::json;

// "debug", "info", "warn", "error"; "info" for any value out of range.
std::string_view level_name(LogLevel level) noexcept;

void set_log_level(LogLevel minimum) noexcept;
void set_json_output(bool json) noexcept;

void log_event(LogLevel level, std::string_view event_name, const LogFields& fields = LogFields::object()) noexcept;

// Formats one event line (without the line feed) as log_event would write it,
// with the given time stamp. Empty optional when the event must be dropped.
// Exposed for tests; log_event is the entry point for everyone else.
struct FormattedLine {
  bool ok = false;
  std::string text;
};
FormattedLine format_event_line(bool json, LogLevel level, std::string_view event_name, const LogFields& fields,
                                long long ts_nanoseconds);

}  // namespace zel
