// The command line: options, their parsing and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/event_log.h"

namespace zel {

enum class Backend : int { auto_detect = 0, portal = 1, mutter = 2 };

// "auto", "portal", "mutter".
std::string_view backend_name(Backend backend) noexcept;
// The backend for one of those words; empty for anything else.
std::optional<Backend> backend_from_name(std::string_view word) noexcept;

struct CliOptions {
  std::optional<std::string> fifo;
  std::optional<std::string> restore_token_file;
  std::optional<std::string> encoder;
  std::optional<std::string> vaapi_device;  // accepted and stored, read by nothing
  std::optional<std::string> snapshot_path;
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t fps = 10;
  std::int32_t bitrate_kbps = 1200;
  bool probe_only = false;
  bool json_stderr = true;
  bool show_help = false;
  bool show_version = false;
  LogLevel log_level = LogLevel::info;
  std::optional<std::string> self_test;
  std::optional<std::string> audio_source;
  std::optional<std::string> audio_mic;
  std::int32_t audio_bitrate_kbps = 64;
  std::string container = "raw";
  Backend backend = Backend::auto_detect;
};

inline constexpr const char* kProgramName = "quorvan_wayland_capture";
inline constexpr const char* kProgramVersion = "0.0.1";

// Fills `options` from argv. True on success (also when help or version was
// asked for); false after printing the error line to standard error.
bool parse_command_line(int argc, const char* const* argv, CliOptions& options);

// Reads `value` as strtol does; false after printing the integer error.
bool parse_int_option(std::string_view name, const std::string& value, std::int32_t& out);

// The usage text with the program name filled in, ending in a line feed.
std::string usage_text();

}  // namespace zel
