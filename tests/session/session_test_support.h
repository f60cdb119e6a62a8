// Test fixtures of the session tests: processes under a chosen name, runs of
// the program binary, and a private bus with the fake screen-cast service on
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace zel::test {

using Json = nlohmann::json;

// A process that only sleeps, under the process name (comm) `name`: what
// compositor detection looks for. Killed when its owner goes.
class NamedSleeper {
 public:
  explicit NamedSleeper(const std::string& name);
  // The same, run by `uid` (through setpriv; the tests run as root).
  NamedSleeper(const std::string& name, uid_t uid);
  // True once /proc shows the process under its name.
  bool running() const noexcept { return running_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Ends it now. Safe twice.
  void stop();

 private:
  TempDir dir_;
  std::optional<ChildProcess> process_;
  bool running_ = false;
};

struct ProgramRun {
  int status = -1;  // exit status, 128 + N for signal N, -1 on timeout
  std::string stderr_text;
  std::vector<Json> events;
};

// Runs the program binary with `args` and the environment changed by
// `environment`; `sigterm_after` sends SIGTERM after that delay.
ProgramRun run_program(const std::vector<std::string>& args, const Env& environment = {},
                       std::optional<std::chrono::milliseconds> sigterm_after = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A dbus-daemon of our own with the fake screen-cast service on it.
class FakeScreenCastBus {
 public:
  FakeScreenCastBus() = default;
  ~FakeScreenCastBus();

  // Empty on success, else what went wrong.
  std::string start();
  void stop();
  const std::string& address() const noexcept { return address_; }

  // Replaces the fake's behaviour (sections "portal" and "mutter", merged
  // over its defaults) and clears its call record.
  void configure(const Json& behaviour);
  // Every call the fake received since the last configure().
  Json calls();
  // The calls named `member`.
  std::vector<Json> calls_named(const std::string& member);
  // The Closed signal of the session at `path` (portal or Mutter, by its
  // path), from the service or, `spoofed`, from another connection.
  void emit_closed(const std::string& path, bool spoofed = false);

 private:
  std::string control_call(const char* member, const std::string* argument);

  std::optional<TempDir> dir_;
  std::optional<ChildProcess> daemon_;
  std::optional<ChildProcess> service_;
  std::string address_;
};

// SIGTERM and SIGINT store their number in zel::stop_signal, as in the program.
void install_stop_signal_handler();
// Clears zel::stop_signal again (tests only).
void reset_stop_signal();

}  // namespace zel::test
