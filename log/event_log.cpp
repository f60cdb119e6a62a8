/*
 * Filters, formats and writes log events. log_event drops what lies below the minimum level, takes
 * the system time, then formats and writes the line under one mutex, so lines from several threads
 * do not mix. The formatting does no output and gets mode and time as arguments, so it can run on
 * its own. An event that fails to format is dropped, not thrown at the caller.
 */
#include "log/event_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace zel {
namespace {

LogLevel g_minimum_level = LogLevel::info;
bool g_json_output = true;
std::mutex g_write_mutex;

}  // namespace

std::string_view level_name(LogLevel level) noexcept {
  // Switches on the number, so a value outside the enum, such as 4, falls to "info".
  switch (static_cast<int>(level)) {
    case 0: return "debug";
    case 2: return "warn";
    case 3: return "error";
    default: return "info";
  }
}

void set_log_level(LogLevel minimum) noexcept { g_minimum_level = minimum; }
void set_json_output(bool json) noexcept { g_json_output = json; }

FormattedLine format_event_line(bool json, LogLevel level, std::string_view event_name, const LogFields& fields,
                                long long ts_nanoseconds) {
  FormattedLine line;
  try {
    if (json) {
      nlohmann::json object = nlohmann::json::object();
      // Seconds as a double: 1500000000 ns becomes 1.5.
      object["ts"] = static_cast<double>(ts_nanoseconds) / 1000000000.0;
      object["level"] = std::string(level_name(level));
      object["event"] = std::string(event_name);
      if (fields.is_object()) {
        // A field named "ts", "level" or "event" replaces the value set above.
        for (const auto& [key, value] : fields.items()) object[key] = value;
      }
      // Strict handler: invalid UTF-8 anywhere throws and drops the event.
      line.text = object.dump();
    } else {
      line.text = "[";
      line.text += level_name(level);
      line.text += "] ";
      line.text += event_name;
      if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
          line.text += ' ';
          line.text += key;
          line.text += '=';
          // Dumped as JSON, so a string keeps its quotes: id="x", but n=3.
          line.text += value.dump();
        }
      }
    }
    line.ok = true;
  } catch (...) {
    // A half-built text line is not worth writing: drop it like a JSON one.
    line.ok = false;
    line.text.clear();
  }
  return line;
}

void log_event(LogLevel level, std::string_view event_name, const LogFields& fields) noexcept {
  if (static_cast<int>(level) < static_cast<int>(g_minimum_level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Taken before the lock, so waiting threads may write lines out of time order.
  const long long ts = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  try {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    FormattedLine line = format_event_line(g_json_output, level, event_name, fields, ts);
    if (!line.ok) return;
    line.text += '\n';
    (void)std::fwrite(line.text.data(), 1, line.text.size(), stderr);
    (void)std::fflush(stderr);
  } catch (...) {
    // Includes a failed lock: the event is dropped.
  }
}

}  // namespace zel
