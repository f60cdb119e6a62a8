/*
 * Checks how command-line arguments become CliOptions, without starting a capture. Most tests send
 * an argument list through one helper, which adds a program name, parses into fresh options and
 * collects what was printed to stderr. Accepted input is judged by the options it leaves, refused
 * input by the exact message. No state passes from one parse to the next, so the table cases can
 * be reordered or extended freely. The last test calls the backend name functions directly.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

struct Parsed {
  bool ok = false;
  CliOptions options;
  std::string err;
};

// The list is taken by value, so adding argv[0] leaves the caller's table alone. Unlike a real
// argv it has no null pointer at the end, so the parser has to stop by the count. The messages
// expected below do not contain this path: the program name in them does not come from argv[0].
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/some/where/argv0");
  Parsed parsed;
  testing::internal::CaptureStderr();
  parsed.ok = parse_command_line(static_cast<int>(args.size()), args.data(), parsed.options);
  // This also ends the capture begun above. GoogleTest allows one stderr capture at a time, so the
  // two calls must stay paired.
  parsed.err = testing::internal::GetCapturedStderr();
  return parsed;
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  const Parsed p = parse({});
  ASSERT_TRUE(p.ok);
  const CliOptions& o = p.options;
  // These are tested for presence, not content: an option given an empty value would count as set.
  EXPECT_FALSE(o.fifo || o.restore_token_file || o.encoder || o.vaapi_device || o.snapshot_path || o.self_test ||
               o.audio_source || o.audio_mic);
  EXPECT_EQ(o.width, 1280);
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.fps, 10);
  EXPECT_EQ(o.bitrate_kbps, 1200);
  EXPECT_EQ(o.audio_bitrate_kbps, 64);
  EXPECT_TRUE(o.json_stderr);
  EXPECT_FALSE(o.probe_only || o.show_help || o.show_version);
  EXPECT_EQ(o.log_level, LogLevel::info);
  EXPECT_EQ(o.container, "raw");
  EXPECT_EQ(o.backend, Backend::auto_detect);
  EXPECT_EQ(p.err, "");
}

TEST(CommandLine, ValuesInlineOrFromTheNextArgument) {
  // An empty inline value falls through to the next argument: "--fps=" takes "30", and
  // "--audio-source=" takes the empty string after it. Were that string left over, it would be
  // parsed as an option of its own.
  const Parsed p = parse({"--width=1920", "--height", "1080", "--fps=", "30", "--fifo", "--width",
                          "--snapshot-path=/tmp/a=b.jpg", "--audio-source=", "", "--vaapi-device", "/dev/x",
                          "--encoder", "a", "--encoder", "libx264", "--bitrate-kbps", " -5"});
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.options.width, 1920);
  EXPECT_EQ(p.options.height, 1080);
  EXPECT_EQ(p.options.fps, 30);
  EXPECT_EQ(p.options.fifo, "--width");  // taken as the value, whatever it looks like
  // The split is at the first equals sign, so later ones belong to the value.
  EXPECT_EQ(p.options.snapshot_path, "/tmp/a=b.jpg");
  EXPECT_EQ(p.options.audio_source, "");  // present although empty
  EXPECT_EQ(p.options.vaapi_device, "/dev/x");
  // Given twice, the last value wins.
  EXPECT_EQ(p.options.encoder, "libx264");
  // The parser checks that the number fits, not that it makes sense: a negative bitrate passes.
  EXPECT_EQ(p.options.bitrate_kbps, -5);
}

TEST(CommandLine, WordOptions) {
  const Parsed p = parse({"--container", "mpegts", "--backend=mutter", "--log-level", "warn", "--self-test", "av-clock",
                          "--probe-only=ignored", "--audio-mic", "m"});
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.options.container, "mpegts");
  EXPECT_EQ(p.options.backend, Backend::mutter);
  EXPECT_EQ(p.options.log_level, LogLevel::warn);
  EXPECT_EQ(p.options.self_test, "av-clock");
  // A plain flag accepts an inline value and ignores it.
  EXPECT_TRUE(p.options.probe_only);
  EXPECT_EQ(p.options.audio_mic, "m");
}

TEST(CommandLine, JsonStderrForms) {
  const struct {
    const char* arg;
    bool json;
  } cases[] = {{"--json-stderr", true},    {"--json-stderr=1", true},      {"--json-stderr=true", true},
               {"--json-stderr=0", false}, {"--json-stderr=false", false}, {"--json-stderr=", true}};
  for (const auto& c : cases) {
    // JSON is on by default, so it is switched off first; a form expected to give true then has to
    // turn it back on itself.
    Parsed p = parse({"--json-stderr=0", c.arg});
    ASSERT_TRUE(p.ok) << c.arg;
    EXPECT_EQ(p.options.json_stderr, c.json) << c.arg;
  }
  // With a blank the flag takes nothing: "false" is then an unknown option.
  const Parsed blank = parse({"--json-stderr", "false"});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.err, "quorvan_wayland_capture: unknown option: false\n");
}

TEST(CommandLine, HelpAndVersionEndParsing) {
  // Parsing stops at --help, so neither the unknown option nor the bad width after it is looked
  // at. In the last case below the order is reversed and the error comes first.
  Parsed p = parse({"--help", "--bogus", "--width", "x"});
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.options.show_help);
  EXPECT_FALSE(p.options.show_version);
  p = parse({"-V=3", "-h"});
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.options.show_version);
  EXPECT_FALSE(p.options.show_help);
  p = parse({"--bogus", "--help"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "quorvan_wayland_capture: unknown option: --bogus\n");
}

TEST(CommandLine, ErrorMessages) {
  // Value errors name the option alone, while an unknown option is quoted whole, with its "=/x".
  // Names match exactly, by case and by length, so --Fifo and --help-me are unknown. A blank after
  // the digits is refused, though one before them is accepted.
  const struct {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--fifo"}, "quorvan_wayland_capture: missing value for --fifo\n"},
      {{"--width="}, "quorvan_wayland_capture: missing value for --width\n"},
      {{"--width", "12abc"}, "quorvan_wayland_capture: invalid integer for --width: 12abc\n"},
      {{"--width=2147483648"}, "quorvan_wayland_capture: invalid integer for --width: 2147483648\n"},
      {{"--height", "-2147483649"}, "quorvan_wayland_capture: invalid integer for --height: -2147483649\n"},
      {{"--fps", "-"}, "quorvan_wayland_capture: invalid integer for --fps: -\n"},
      {{"--fps", "   "}, "quorvan_wayland_capture: invalid integer for --fps:    \n"},
      {{"--audio-bitrate-kbps=64 "}, "quorvan_wayland_capture: invalid integer for --audio-bitrate-kbps: 64 \n"},
      {{"--json-stderr=yes"}, "quorvan_wayland_capture: --json-stderr expects true/false, got yes\n"},
      {{"--container", "mp4"}, "quorvan_wayland_capture: --container must be raw|mpegts, got: mp4\n"},
      {{"--backend=x11"}, "quorvan_wayland_capture: unknown backend: x11 (auto|portal|mutter)\n"},
      {{"--log-level", "trace"}, "quorvan_wayland_capture: unknown log level: trace\n"},
      {{"capture"}, "quorvan_wayland_capture: unknown option: capture\n"},
      {{"--Fifo=/x"}, "quorvan_wayland_capture: unknown option: --Fifo=/x\n"},
      {{"--help-me"}, "quorvan_wayland_capture: unknown option: --help-me\n"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.message;
    EXPECT_EQ(p.err, c.message);
  }
}

TEST(CommandLine, IntegersReadAsStrtolDoes) {
  // The two ends of the 32-bit range are accepted here, and the numbers one beyond them are
  // refused in the table above. "010" gives 10, not 8: a leading zero does not mean octal.
  const struct {
    const char* value;
    std::int32_t expected;
  } cases[] = {{"0", 0},   {"-5", -5}, {"+7", 7}, {" 42", 42}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
               {"010", 10}};
  for (const auto& c : cases) {
    const Parsed p = parse({"--width", c.value});
    ASSERT_TRUE(p.ok) << c.value;
    EXPECT_EQ(p.options.width, c.expected) << c.value;
  }
}

TEST(CommandLine, BackendWords) {
  EXPECT_EQ(backend_name(Backend::auto_detect), "auto");
  EXPECT_EQ(backend_name(Backend::portal), "portal");
  EXPECT_EQ(backend_name(Backend::mutter), "mutter");
  EXPECT_EQ(backend_from_name("portal"), Backend::portal);
  // An unknown word gives an empty optional, not a default backend. Case counts, and the empty
  // string is unknown too.
  EXPECT_FALSE(backend_from_name("Portal"));
  EXPECT_FALSE(backend_from_name(""));
}

}  // namespace
}  // namespace zel
