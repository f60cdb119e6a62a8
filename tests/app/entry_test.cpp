// The program as a supervisor sees it: exit status, stdout, stderr events.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/process.h"

namespace zel {
namespace {

using test::count_events;
using test::find_event;
using test::parse_events;
using test::ProcessOptions;
using test::run_process;

// The tests start the program as a child process, mostly through run(), and judge it only by what
// it leaves behind. Plain text such as the usage is compared byte for byte with a golden file,
// while stderr is parsed into JSON events that are then checked by position or looked up by name.
// The token-store test also lists /tmp before and after its run, because it must tell new
// leftovers from old ones.
std::string golden_usage() {
  std::ifstream file(std::string(ZEL_TEST_SOURCE_DIR) + "/tests/app/usage.golden", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Removes QUORVAN_BACKEND from the child's environment, so a value exported in the developer's
// shell cannot change the backend the tests expect. emplace does not replace an existing entry, so
// a caller that has put the variable in its options keeps its own value.
test::ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), test::program_path());
  options.env.emplace("QUORVAN_BACKEND", std::nullopt);
  return run_process(args, options);
}

TEST(Entry, HelpAndVersionPrintOnlyToStdout) {
  const std::string usage = golden_usage();
  // A golden file that cannot be opened reads as an empty string, so this stops the test before
  // the comparisons and points at the real cause.
  ASSERT_FALSE(usage.empty());
  // The first of help and version decides, and nothing after it is looked at: "-h --nonsense" does
  // not complain about the unknown option. The last row asks for audio without mpegts, which alone
  // would exit with 2, yet --version still wins.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, usage},
      {{"-h", "--nonsense"}, usage},
      {{"--help=x", "--version"}, usage},
      {{"--version"}, "quorvan_wayland_capture 0.0.1\n"},
      {{"-V", "--help"}, "quorvan_wayland_capture 0.0.1\n"},
      {{"--audio-source", "spk", "--version"}, "quorvan_wayland_capture 0.0.1\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(Entry, ParseErrorPrintsTheMessageThenTheUsageAndExits1) {
  // Here the error comes first, so the later --help in the first row does not rescue the run. The
  // integer rows cover trailing characters (12abc) and a number too large for 32 bits
  // (99999999999); both give the same message.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus", "--help"}, "quorvan_wayland_capture: unknown option: --bogus\n"},
      {{"--fifo"}, "quorvan_wayland_capture: missing value for --fifo\n"},
      {{"--width", "12abc"}, "quorvan_wayland_capture: invalid integer for --width: 12abc\n"},
      {{"--width", "99999999999"}, "quorvan_wayland_capture: invalid integer for --width: 99999999999\n"},
      {{"--json-stderr=yes"}, "quorvan_wayland_capture: --json-stderr expects true/false, got yes\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // Comparing the whole of stderr fixes the order, message before usage, and rules out extra
    // lines.
    EXPECT_EQ(r.err, c.message + golden_usage());
  }
}

TEST(Entry, AudioWithoutMpegtsExits2BeforeStarting) {
  // The first element names its type because the loop cannot deduce one from braces alone. An
  // empty audio source still counts as a request for audio, and neither --self-test nor
  // --probe-only gets round the check. The first two rows give no container, so they also show
  // that raw is the default.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--audio-source", ""},
                                               {"--audio-mic", "mic", "--self-test", "av-clock"},
                                               {"--audio-source", "x", "--probe-only", "--container", "raw"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    const auto events = parse_events(r.err);
    // One event in total means that helper.started and helper.exiting are both absent for a
    // refused command line.
    ASSERT_EQ(events.size(), 1u) << r.err;
    EXPECT_EQ(events[0]["event"], "capture.audio_requires_mpegts");
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["container"], "raw");
    EXPECT_EQ(events[0]["hint"], "raw-контейнер не несёт шкалы времени; звук требует --container mpegts");
  }
  // The hint goes out as UTF-8 bytes, not as \u escapes.
  const auto r = run({"--audio-mic=m"});
  // The JSON parser decodes both spellings to the same string, so only a search in the raw text
  // can tell them apart.
  EXPECT_NE(r.err.find("\"hint\":\"raw-контейнер не несёт"), std::string::npos) << r.err;
}

TEST(Entry, StartedAndExitingFrameTheMode) {
  // With both options given, the reported mode is self_test, so --self-test takes precedence over
  // --probe-only.
  const auto r = run({"--self-test", "av-clock", "--probe-only"});
  EXPECT_EQ(r.exit_status, 0);
  const auto events = parse_events(r.err);
  ASSERT_EQ(events.size(), 4u) << r.err;
  EXPECT_EQ(events[0]["event"], "helper.started");
  EXPECT_EQ(events[0]["mode"], "self_test");
  EXPECT_EQ(events[0]["version"], "0.0.1");
  EXPECT_EQ(events[0]["backend"], "auto");
  EXPECT_TRUE(events[0]["pid"].is_number_integer());
  EXPECT_EQ(events[1]["event"], "self_test.start");
  EXPECT_EQ(events[1]["target"], "av-clock");
  EXPECT_EQ(events[2]["event"], "self_test.av_clock.passed");
  EXPECT_EQ(events[2]["resyncs"], 1);
  EXPECT_EQ(events[3]["event"], "helper.exiting");
  EXPECT_EQ(events[3]["exit_code"], 0);
  // Keys sorted, compact.
  const std::string first_line = r.err.substr(0, r.err.find('\n'));
  // rfind with position 0 matches only at the start of the line, so this is a prefix test. It
  // stops at the mode key because the pid further on differs from run to run.
  EXPECT_EQ(first_line.rfind("{\"backend\":\"auto\",\"event\":\"helper.started\",\"level\":\"info\",\"mode\":", 0), 0u)
      << first_line;
}

TEST(Entry, TextLinesAndMinimumLevel) {
  auto r = run({"--json-stderr=0", "--self-test", "av-clock"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.err.find("[info] helper.started backend=\"auto\" mode=\"self_test\" pid="), std::string::npos) << r.err;
  // The leading newline and the unbroken text require the two lines to be whole and adjacent, with
  // nothing logged between them.
  EXPECT_NE(r.err.find("\n[info] self_test.av_clock.passed resyncs=1\n[info] helper.exiting exit_code=0\n"),
            std::string::npos)
      << r.err;
  // The warn level hides the info events around the run, so the error is the first and only event
  // left.
  r = run({"--log-level=warn", "--self-test", "nothing"});
  EXPECT_EQ(r.exit_status, 5);
  const auto events = parse_events(r.err);
  ASSERT_EQ(events.size(), 1u) << r.err;
  EXPECT_EQ(events[0]["event"], "self_test.unknown_target");
  EXPECT_EQ(events[0]["target"], "nothing");
}

TEST(Entry, BackendOverrideFromTheEnvironment) {
  // A known name in the environment beats the command line. An unknown one is reported and the
  // command line stands; an empty string counts as set but unknown, whereas nullopt means unset
  // and gives no warning.
  const struct {
    std::optional<std::string> env;
    std::string cli;
    std::string backend;
    bool warned;
  } cases[] = {
      {"mutter", "portal", "mutter", false},     {"portal", "auto", "portal", false},
      {"x11", "portal", "portal", true},         {"", "mutter", "mutter", true},
      {std::nullopt, "portal", "portal", false},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.env["QUORVAN_BACKEND"] = c.env;
    const auto r = run_process({test::program_path(), "--self-test", "av-clock", "--backend", c.cli}, options);
    const auto events = parse_events(r.err);
    const auto started = find_event(events, "helper.started");
    ASSERT_TRUE(started.is_object()) << r.err;
    EXPECT_EQ(started["backend"], c.backend);
    const auto warning = find_event(events, "backend.env_unknown");
    EXPECT_EQ(warning.is_object(), c.warned) << r.err;
    if (c.warned) {
      EXPECT_EQ(warning["QUORVAN_BACKEND"], *c.env);
      EXPECT_EQ(warning["level"], "warn");
    }
  }
}

// Yields an empty set when /tmp cannot be opened.
std::set<std::string> tmp_entries() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/tmp")) {
    while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

TEST(Entry, TokenStoreSelfTestPassesAndLeavesNothingInTmp) {
  const auto before = tmp_entries();
  const auto r = run({"--self-test", "token-store"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto events = parse_events(r.err);
  const auto perms = find_event(events, "self_test.file_perms");
  ASSERT_TRUE(perms.is_object()) << r.err;
  // The JSON number is decimal: 384 is 6 * 64, which is 0600 in octal, read and write for the
  // owner only.
  EXPECT_EQ(perms["mode_octal"], 384);
  EXPECT_EQ(perms["path"].get<std::string>().rfind("/tmp/zel_restore_test_", 0), 0u);
  EXPECT_EQ(find_event(events, "self_test.token_store.passed")["token_len"], 39);
  EXPECT_EQ(count_events(events, "restore_token.saved"), 1u);
  EXPECT_EQ(count_events(events, "restore_token.loaded"), 1u);
  EXPECT_EQ(find_event(events, "helper.exiting")["exit_code"], 0);
  // Other processes may create files in /tmp meanwhile, so a new name counts as a leftover only if
  // it has the self-test's prefix.
  for (const std::string& name : tmp_entries()) {
    EXPECT_TRUE(before.count(name) || name.rfind("zel_restore_test_", 0) != 0) << name;
  }
}

}  // namespace
}  // namespace zel
