#include "app/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/capture_run.h"
#include "app/cli.h"
#include "app/probe.h"
#include "app/self_test.h"
#include "base/stop_signal.h"
#include "log/event_log.h"

namespace zel {
namespace {

void install_signal_handling() {
  struct sigaction action {};
  action.sa_handler = handle_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writes into a FIFO whose reader left must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
}

void apply_backend_override(CliOptions& options) {
  const char* value = std::getenv("QUORVAN_BACKEND");
  if (value == nullptr) return;
  if (const std::optional<Backend> backend = backend_from_name(value)) {
    options.backend = *backend;
  } else {
    log_event(LogLevel::warn, "backend.env_unknown", {{"QUORVAN_BACKEND", std::string(value)}});
  }
}

const char* mode_name(const CliOptions& options) {
  if (options.self_test) return "self_test";
  if (options.probe_only) return "probe";
  return "capture";
}

}  // namespace

void handle_termination_signal(int signo) { stop_signal = signo; }

ExitStatus program_main(int argc, const char* const* argv) {
  CliOptions options;
  if (!parse_command_line(argc, argv, options)) {
    const std::string usage = usage_text();
    std::fputs(usage.c_str(), stderr);
    return ExitStatus::usage_error;
  }
  if (options.show_help) {
    const std::string usage = usage_text();
    std::fputs(usage.c_str(), stdout);
    return ExitStatus::success;
  }
  if (options.show_version) {
    std::printf("%s %s\n", kProgramName, kProgramVersion);
    return ExitStatus::success;
  }

  set_log_level(options.log_level);
  set_json_output(options.json_stderr);

  if ((options.audio_source || options.audio_mic) && options.container != "mpegts") {
    log_event(LogLevel::error, "capture.audio_requires_mpegts",
              {{"container", options.container},
               {"hint", "raw-контейнер не несёт шкалы времени; звук требует --container mpegts"}});
    return ExitStatus::audio_requires_mpegts;
  }

  apply_backend_override(options);
  install_signal_handling();

  log_event(LogLevel::info, "helper.started",
            {{"version", kProgramVersion},
             {"pid", static_cast<int>(::getpid())},
             {"mode", mode_name(options)},
             {"backend", std::string(backend_name(options.backend))}});

  ExitStatus result = ExitStatus::success;
  if (options.self_test) {
    result = run_self_test(options);
  } else if (options.probe_only) {
    result = run_probe(options);
  } else {
    result = run_capture(options);
  }

  log_event(LogLevel::info, "helper.exiting", {{"exit_code", exit_code(result)}});
  return result;
}

}  // namespace zel
