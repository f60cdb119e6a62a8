/*
 * Checks how an event becomes one line of text, first through format_event_line with a fixed
 * timestamp and then through log_event as it reaches stderr. Two helpers build the JSON and the
 * plain text form, so a test states a name, fields and a level and compares the whole line. The
 * last test changes the process-wide minimum level and puts it back for the tests after it.
 */
#include "log/event_log.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

// 2026-12-20T00:00:00.1234567Z: ten integer digits and a fraction.
constexpr long long kTs = 1797724800123456700LL;

// A failed ok check is not fatal here, so the caller's comparison still runs and shows the text
// that came back. kTs has nine decimal places of nanoseconds, printed as seconds without the
// trailing zeros: 1797724800.1234567.
std::string json_line(std::string_view name, const LogFields& fields, LogLevel level = LogLevel::info) {
  FormattedLine line = format_event_line(true, level, name, fields, kTs);
  EXPECT_TRUE(line.ok);
  return line.text;
}

std::string text_line(std::string_view name, const LogFields& fields, LogLevel level = LogLevel::info) {
  FormattedLine line = format_event_line(false, level, name, fields, kTs);
  EXPECT_TRUE(line.ok);
  return line.text;
}

TEST(EventLogJson, BuiltInMembersSortAmongTheFields) {
  EXPECT_EQ(
      json_line("helper.started", {{"version", "0.0.1"}, {"pid", 4242}, {"mode", "capture"}, {"backend", "auto"}}),
      "{\"backend\":\"auto\",\"event\":\"helper.started\",\"level\":\"info\",\"mode\":\"capture\","
      "\"pid\":4242,\"ts\":1797724800.1234567,\"version\":\"0.0.1\"}");
}

// An empty object and a null value both mean no fields.
TEST(EventLogJson, NoFieldsGivesExactlyThreeMembers) {
  EXPECT_EQ(json_line("a.b", LogFields::object(), LogLevel::warn),
            "{\"event\":\"a.b\",\"level\":\"warn\",\"ts\":1797724800.1234567}");
  EXPECT_EQ(json_line("a.b", nullptr, LogLevel::error),
            "{\"event\":\"a.b\",\"level\":\"error\",\"ts\":1797724800.1234567}");
}

// The caller's value wins and the key appears once, so the object never has duplicate members.
TEST(EventLogJson, FieldReplacesBuiltInMember) {
  EXPECT_EQ(json_line("a.b", {{"level", "custom"}}),
            "{\"event\":\"a.b\",\"level\":\"custom\",\"ts\":1797724800.1234567}");
}

TEST(EventLogJson, EscapingAndUtf8) {
  const std::string cyrillic = "звук требует --container mpegts";
  EXPECT_EQ(json_line("x.y", {{"hint", cyrillic}}),
            "{\"event\":\"x.y\",\"hint\":\"" + cyrillic + "\",\"level\":\"info\",\"ts\":1797724800.1234567}");
  EXPECT_EQ(json_line("x.y", {{"s", std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f", 12)}}),
            "{\"event\":\"x.y\",\"level\":\"info\",\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\","
            "\"ts\":1797724800.1234567}");
}

// A whole double keeps its ".0", and the largest unsigned 64-bit value must not turn negative or
// lose digits.
TEST(EventLogJson, NumbersAndNesting) {
  EXPECT_EQ(json_line("n", {{"d", 2.0},
                            {"f", 0.1},
                            {"i", -5},
                            {"u", 18446744073709551615ULL},
                            {"b", false},
                            {"z", nullptr},
                            {"o", {{"k", {1, 2}}}}}),
            "{\"b\":false,\"d\":2.0,\"event\":\"n\",\"f\":0.1,\"i\":-5,\"level\":\"info\","
            "\"o\":{\"k\":[1,2]},\"ts\":1797724800.1234567,\"u\":18446744073709551615,\"z\":null}");
}

// The bad bytes sit in a value, in the event name and in a key. The last two are sequences cut
// short: a lead byte alone, and two bytes of a three-byte character.
TEST(EventLogJson, InvalidUtf8DropsTheWholeEvent) {
  EXPECT_FALSE(format_event_line(true, LogLevel::info, "x", {{"s", "\xff\xfe"}}, kTs).ok);
  EXPECT_FALSE(format_event_line(true, LogLevel::info, "bad\xc3", LogFields::object(), kTs).ok);
  LogFields bad_key = LogFields::object();
  bad_key["\xe2\x82"] = 1;
  EXPECT_FALSE(format_event_line(true, LogLevel::info, "x", bad_key, kTs).ok);
}

// Values keep their JSON quoting and escapes. Without fields the line ends right after the name,
// with no trailing space.
TEST(EventLogText, PairsInKeyOrderWithJsonValues) {
  EXPECT_EQ(
      text_line("helper.started", {{"version", "0.0.1"}, {"pid", 4242}, {"mode", "capture"}, {"backend", "auto"}}),
      "[info] helper.started backend=\"auto\" mode=\"capture\" pid=4242 version=\"0.0.1\"");
  EXPECT_EQ(text_line("x.y", {{"ok", true}, {"o", {{"a", 1}}}, {"q", "a\"b"}}, LogLevel::error),
            "[error] x.y o={\"a\":1} ok=true q=\"a\\\"b\"");
  EXPECT_EQ(text_line("x.y", nullptr, LogLevel::debug), "[debug] x.y");
}

TEST(EventLog, LevelNames) {
  EXPECT_EQ(level_name(LogLevel::debug), "debug");
  EXPECT_EQ(level_name(LogLevel::info), "info");
  EXPECT_EQ(level_name(LogLevel::warn), "warn");
  EXPECT_EQ(level_name(LogLevel::error), "error");
  // A value outside the enum falls back to "info".
  EXPECT_EQ(level_name(static_cast<LogLevel>(7)), "info");
}

TEST(EventLog, MinimumLevelFiltersBeforeWriting) {
  set_log_level(LogLevel::warn);
  testing::internal::CaptureStderr();
  log_event(LogLevel::debug, "t.debug");
  log_event(LogLevel::info, "t.info");
  log_event(LogLevel::warn, "t.warn");
  log_event(LogLevel::error, "t.error", {{"k", 1}});
  // This one passes the level filter but is not valid UTF-8, so it must leave no line at all.
  log_event(LogLevel::error, "t.dropped", {{"k", "\xff"}});
  const std::string out = testing::internal::GetCapturedStderr();
  // Restored before the assertions, because a failing ASSERT returns and would leave the level at
  // warn.
  set_log_level(LogLevel::info);
  EXPECT_EQ(out.find("t.info"), std::string::npos);
  EXPECT_EQ(out.find("t.debug"), std::string::npos);
  EXPECT_EQ(out.find("t.dropped"), std::string::npos);
  ASSERT_NE(out.find("\"event\":\"t.warn\""), std::string::npos);
  ASSERT_NE(out.find("\"event\":\"t.error\""), std::string::npos);
  // One newline for each of the two events that got through, so nothing else was written.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
}  // namespace zel
