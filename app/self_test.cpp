#include "app/self_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/self_test_audio.h"
#include "app/self_test_mutter.h"
#include "encode/media_clock.h"
#include "log/event_log.h"
#include "token/restore_token_store.h"

namespace zel {
namespace {

// 39 ASCII characters, shaped like the tokens the portal hands out.
constexpr const char* kTestToken = "zel-selftest-0123456789abcdef-restore-1";
constexpr const char* kTestCompositor = "test-compositor";
constexpr unsigned kExpectedMode = 0600;

ExitStatus run_av_clock_self_test() {
  const std::int64_t resyncs = run_av_clock_scenario();
  log_event(LogLevel::info, "self_test.av_clock.passed", {{"resyncs", resyncs}});
  return ExitStatus::success;
}

}  // namespace

ExitStatus run_token_store_self_test(const std::string& path_template) {
  std::vector<char> name(path_template.begin(), path_template.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    log_event(LogLevel::error, "self_test.mkstemp_failed", {{"errno", errno}});
    return ExitStatus::self_test_failed;
  }
  ::close(fd);
  const std::string path(name.data());
  ::unlink(path.c_str());

  const RestoreTokenStore store;
  const std::string token = kTestToken;
  if (!store.save(path, token, kTestCompositor)) {
    log_event(LogLevel::error, "self_test.save_failed");
    ::unlink(path.c_str());
    return ExitStatus::self_test_failed;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    const unsigned mode = info.st_mode & 0777;
    log_event(LogLevel::info, "self_test.file_perms", {{"path", path}, {"mode_octal", mode}});
    if (mode != kExpectedMode) {
      log_event(LogLevel::error, "self_test.bad_perms", {{"expected", kExpectedMode}, {"actual", mode}});
      ::unlink(path.c_str());
      return ExitStatus::self_test_failed;
    }
  }
  const std::optional<std::string> loaded = store.load(path);
  ::unlink(path.c_str());
  if (!loaded) {
    log_event(LogLevel::error, "self_test.load_returned_nullopt");
    return ExitStatus::self_test_failed;
  }
  if (*loaded != token) {
    log_event(LogLevel::error, "self_test.roundtrip_mismatch",
              {{"original_len", static_cast<std::uint64_t>(token.size())},
               {"loaded_len", static_cast<std::uint64_t>(loaded->size())}});
    return ExitStatus::self_test_failed;
  }
  log_event(LogLevel::info, "self_test.token_store.passed", {{"token_len", static_cast<std::uint64_t>(token.size())}});
  return ExitStatus::success;
}

ExitStatus run_self_test(const CliOptions& options) {
  const std::string& target = *options.self_test;
  log_event(LogLevel::info, "self_test.start", {{"target", target}});
  if (target == "token-store") return run_token_store_self_test();
  if (target == "mutter-probe") return run_mutter_probe_self_test();
  if (target == "av-clock") return run_av_clock_self_test();
  if (target == "audio-probe") return run_audio_probe_self_test(options);
  log_event(LogLevel::error, "self_test.unknown_target", {{"target", target}});
  return ExitStatus::self_test_failed;
}

}  // namespace zel
