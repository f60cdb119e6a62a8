// The event log's line formatting on names, keys and values of any bytes,
// invalid UTF-8 included, in both output modes.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "log/event_log.h"

using zel::fuzz::check;
using zel::fuzz::valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.u8();
  const bool json = (flags & 1) != 0;
  const auto level = static_cast<zel::LogLevel>(input.u8() % 6);  // 4 and 5 are out of range
  const std::string event_name = input.text();
  bool all_text_valid = valid_utf8(event_name);

  zel::LogFields fields = zel::LogFields::object();
  const std::uint8_t count = input.u8() % 8;
  for (std::uint8_t i = 0; i < count && !input.empty(); ++i) {
    const std::string key = input.text(32);
    all_text_valid = all_text_valid && valid_utf8(key);
    switch (input.u8() % 5) {
      case 0: {
        const std::string value = input.text();
        all_text_valid = all_text_valid && valid_utf8(value);
        fields[key] = value;
        break;
      }
      case 1: fields[key] = input.integer<std::int64_t>(); break;
      case 2: fields[key] = input.integer<std::uint64_t>(); break;
      case 3: {
        const auto bits = input.integer<std::uint64_t>();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        fields[key] = value;  // NaN and infinities come out as null
        break;
      }
      default: {
        const std::string value = input.text(16);
        all_text_valid = all_text_valid && valid_utf8(value);
        fields[key] = {{"nested", value}};
        break;
      }
    }
  }
  if ((flags & 2) != 0) fields = nullptr;  // "no fields"
  const long long ts = input.integer<std::int64_t>();

  const zel::FormattedLine line = zel::format_event_line(json, level, event_name, fields, ts);
  // One event is one line, whatever its texts hold.
  check(!line.ok || line.text.find('\n') == std::string::npos || !json);
  if (json) {
    // Valid texts always make a line that reads back; invalid ones drop it.
    if (all_text_valid) check(line.ok);
    if (line.ok) {
      const nlohmann::json back = nlohmann::json::parse(line.text);
      check(back.is_object() && back.contains("level") && back.contains("event"));
    }
  }
  if ((flags & 4) != 0) {
    // The real entry point, with its lock and its write to standard error.
    zel::set_json_output(json);
    zel::log_event(level, event_name, fields);
  }
  return 0;
}
