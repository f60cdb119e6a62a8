/*
 * Turns the program's arguments into CliOptions and holds the usage text. parse_command_line goes
 * through argv once, splits each argument at its first '=', handles the flags itself and finds the
 * field for text and integer options through two lookup functions. A repeated option overwrites
 * the earlier value. The first bad argument prints one line to standard error and ends the parse,
 * leaving the fields set so far.
 */
#include "app/cli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zel {
namespace {

// Holds a single %s, which usage_text replaces. The defaults are typed by hand and must follow
// those in CliOptions, such as 1280 by 720 at 10 fps.
constexpr const char* kUsage =
    "Usage: %s [OPTIONS]\n"
    "\n"
    "Wayland screen capture helper. Connects to xdg-desktop-portal,\n"
    "consumes pipewire stream, encodes H264, writes Annex-B to FIFO.\n"
    "\n"
    "Capture options:\n"
    "  --fifo PATH                  Output FIFO path (creates if missing)\n"
    "  --width INT                  Target width (default: 1280)\n"
    "  --height INT                 Target height (default: 720)\n"
    "  --fps INT                    Target framerate (default: 10)\n"
    "  --bitrate-kbps INT           H264 bitrate kbps (default: 1200)\n"
    "  --encoder STRING             libx264|h264_vaapi|h264_nvenc|h264_qsv\n"
    "                                 (auto-detect if omitted)\n"
    "  --vaapi-device PATH          Override VAAPI device (e.g. /dev/dri/renderD128)\n"
    "  --restore-token-file PATH    JSON file for persisted portal restore_token\n"
    "\n"
    "Audio options (звук возможен только при --container mpegts):\n"
    "  --audio-source NAME          PipeWire-нода звука с динамиков\n"
    "                                 (обычно <sink>.monitor); пусто = не писать\n"
    "  --audio-mic NAME             PipeWire-нода микрофона; пусто = не писать\n"
    "  --audio-bitrate-kbps INT     AAC bitrate kbps (default: 64)\n"
    "  --container raw|mpegts       Формат FIFO (default: raw)\n"
    "\n"
    "Modes:\n"
    "  --probe-only                 Check portal+pipewire availability and exit\n"
    "                                 (exit 0 if OK, !=0 if not)\n"
    "  --self-test TARGET           Run internal self-test\n"
    "                                 (token-store | mutter-probe | av-clock\n"
    "                                  | audio-probe)\n"
    "  --backend BACKEND            auto|portal|mutter (default: auto)\n"
    "                                 auto picks mutter on GNOME, portal otherwise.\n"
    "                                 env QUORVAN_BACKEND overrides.\n"
    "\n"
    "Logging:\n"
    "  --log-level LEVEL            debug|info|warn|error (default: info)\n"
    "  --json-stderr=BOOL           Write JSON-lines stderr (default: true)\n"
    "\n"
    "Misc:\n"
    "  --help                       Show this help and exit\n"
    "  --version                    Show version and exit\n";

// `format` must hold %s for the program name, then one %.*s. That takes an int length before the
// pointer, hence the cast.
void print_error(const char* format, std::string_view a) {
  std::fprintf(stderr, format, kProgramName, static_cast<int>(a.size()), a.data());
}

// For formats with two quoted texts, such as kInvalidInteger: the option name, then its value.
void print_error(const char* format, std::string_view a, std::string_view b) {
  std::fprintf(stderr, format, kProgramName, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
}

// Every message names the program and quotes its texts as %.*s so that
// values with embedded NULs or no terminator never overrun.
constexpr const char* kUnknownOption = "%s: unknown option: %.*s\n";
constexpr const char* kMissingValue = "%s: missing value for %.*s\n";
constexpr const char* kInvalidInteger = "%s: invalid integer for %.*s: %.*s\n";
constexpr const char* kJsonStderrValue = "%s: --json-stderr expects true/false, got %.*s\n";
constexpr const char* kContainerValue = "%s: --container must be raw|mpegts, got: %.*s\n";
constexpr const char* kBackendValue = "%s: unknown backend: %.*s (auto|portal|mutter)\n";
constexpr const char* kLogLevelValue = "%s: unknown log level: %.*s\n";

// The value of a value-taking option: the inline value when non-empty, else
// the next argument whatever it looks like.
bool take_option_value(std::string_view name, const std::string& inline_value, int argc, const char* const* argv,
                       int& index, std::string& value) {
  // `--fps=` counts as having no inline value, so the next argument is taken.
  if (!inline_value.empty()) {
    value = inline_value;
    return true;
  }
  if (index + 1 >= argc) {
    print_error(kMissingValue, name);
    return false;
  }
  // Moves the caller's loop index onto the value, and the loop then steps past it: `--fps 30` at 1
  // leaves 2, and parsing resumes at 3.
  ++index;
  value = argv[index];
  return true;
}

std::optional<LogLevel> log_level_from_name(std::string_view word) {
  if (word == "debug") return LogLevel::debug;
  if (word == "info") return LogLevel::info;
  if (word == "warn") return LogLevel::warn;
  if (word == "error") return LogLevel::error;
  return std::nullopt;
}

// Points to the field that stores a text option; null means the name is not one. The parser
// assigns through the pointer, so a new text option needs no branch there.
std::optional<std::string>* string_option(CliOptions& options, std::string_view name) {
  if (name == "--fifo") return &options.fifo;
  if (name == "--restore-token-file") return &options.restore_token_file;
  if (name == "--encoder") return &options.encoder;
  if (name == "--vaapi-device") return &options.vaapi_device;
  if (name == "--snapshot-path") return &options.snapshot_path;
  if (name == "--self-test") return &options.self_test;
  if (name == "--audio-source") return &options.audio_source;
  if (name == "--audio-mic") return &options.audio_mic;
  return nullptr;
}

// The same for integers. A name must not be in both functions, as the text field would win.
std::int32_t* int_option(CliOptions& options, std::string_view name) {
  if (name == "--width") return &options.width;
  if (name == "--height") return &options.height;
  if (name == "--fps") return &options.fps;
  if (name == "--bitrate-kbps") return &options.bitrate_kbps;
  if (name == "--audio-bitrate-kbps") return &options.audio_bitrate_kbps;
  return nullptr;
}

}  // namespace

// The default covers auto_detect and any value outside the enum, so a word always comes back.
std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::portal: return "portal";
    case Backend::mutter: return "mutter";
    default: return "auto";
  }
}

std::optional<Backend> backend_from_name(std::string_view word) noexcept {
  if (word == "auto") return Backend::auto_detect;
  if (word == "portal") return Backend::portal;
  if (word == "mutter") return Backend::mutter;
  return std::nullopt;
}

std::string usage_text() {
  std::string text(kUsage);
  // The 2 is the length of the marker. If it were gone from the text, find would return npos and
  // replace would throw.
  text.replace(text.find("%s"), 2, kProgramName);
  return text;
}

bool parse_int_option(std::string_view name, const std::string& value, std::int32_t& out) {
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtol never clears errno, so an old ERANGE would make a good number look out of range.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  // strtol reads nothing from an empty or sign-only text: end stays at begin.
  const bool no_digits = end == begin;
  // Where long has 64 bits, 3000000000 parses without ERANGE and is caught by the comparison with
  // INT32_MAX.
  const bool out_of_range = errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX;
  // For "12px" end is 2 characters in while the size is 4. Leading blanks pass, since strtol skips
  // them; trailing ones do not.
  const bool trailing = end != begin + value.size();
  if (no_digits || out_of_range || trailing) {
    print_error(kInvalidInteger, name, value);
    return false;
  }
  // Written only on success, so a rejected value leaves the default or earlier number in place.
  out = static_cast<std::int32_t>(parsed);
  return true;
}

bool parse_command_line(int argc, const char* const* argv, CliOptions& options) {
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const std::size_t equals = argument.find('=');
    // Only the first '=' splits: --fifo=/tmp/a=b gives the path /tmp/a=b. Without one, equals is
    // npos and substr returns the whole argument.
    const std::string name = argument.substr(0, equals);
    const std::string inline_value = equals == std::string::npos ? "" : argument.substr(equals + 1);

    // Ends the parse at once: later arguments are not looked at, but an earlier bad one has
    // already failed.
    if (name == "--help" || name == "-h") {
      options.show_help = true;
      return true;
    }
    if (name == "--version" || name == "-V") {
      options.show_version = true;
      return true;
    }
    if (name == "--probe-only") {
      options.probe_only = true;
      continue;
    }
    if (name == "--json-stderr") {
      // The next argument is never taken as the value: in `--json-stderr false` the option is set
      // to true, and the word false is then rejected as unknown.
      if (equals == std::string::npos || inline_value.empty()) {
        options.json_stderr = true;
      } else if (inline_value == "true" || inline_value == "1") {
        options.json_stderr = true;
      } else if (inline_value == "false" || inline_value == "0") {
        options.json_stderr = false;
      } else {
        print_error(kJsonStderrValue, inline_value);
        return false;
      }
      continue;
    }

    std::optional<std::string>* text_target = string_option(options, name);
    std::int32_t* int_target = int_option(options, name);
    // The names listed here need a branch in the chain below as well; without one they would reach
    // the final else and be read as a log level.
    const bool takes_value = text_target != nullptr || int_target != nullptr || name == "--container" ||
                             name == "--backend" || name == "--log-level";
    if (!takes_value) {
      print_error(kUnknownOption, argument);
      return false;
    }

    std::string value;
    if (!take_option_value(name, inline_value, argc, argv, index, value)) return false;

    if (text_target != nullptr) {
      *text_target = value;
    } else if (int_target != nullptr) {
      if (!parse_int_option(name, value, *int_target)) return false;
    } else if (name == "--container") {
      // Checked here because set_up_audio_and_muxer tests only for mpegts and would treat a
      // misspelt word as raw.
      if (value != "raw" && value != "mpegts") {
        print_error(kContainerValue, value);
        return false;
      }
      options.container = value;
    } else if (name == "--backend") {
      const std::optional<Backend> backend = backend_from_name(value);
      if (!backend) {
        print_error(kBackendValue, value);
        return false;
      }
      options.backend = *backend;
    } else {
      const std::optional<LogLevel> level = log_level_from_name(value);
      if (!level) {
        print_error(kLogLevelValue, value);
        return false;
      }
      options.log_level = *level;
    }
  }
  return true;
}

}  // namespace zel
