// Test fixtures of the session tests: event lines, child processes, the
// program binary, and a private bus with the fake screen-cast service on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace zel::test {

using Json = nlohmann::json;

// The JSON event lines in `text`; other lines are skipped.
// Their "event" names, in order.
std::vector<std::string> event_names(const std::vector<Json>& events);
// The events named `name`.
std::vector<Json> events_named(const std::vector<Json>& events, const std::string& name);

// A child process that is killed and reaped when its owner goes.
class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Runs argv[0] (a path) with the current environment changed by
  // `environment` (nullopt unsets), stdout and stderr into `output_path`.
  bool start(const std::vector<std::string>& argv, const std::string& output_path,
             const std::map<std::string, std::optional<std::string>>& environment = {});
  // A child that only sleeps, with the process name (comm) `name`.
  bool start_named(const std::string& name);
  pid_t pid() const noexcept { return pid_; }
  void send(int signo) const;
  // Exit status, or 128 + signal; -1 when it did not end within `timeout`.
  int wait(std::chrono::milliseconds timeout);
  void terminate();

 private:
  pid_t pid_ = -1;
};

struct ProgramRun {
  int status = -1;
  std::string stderr_text;
  std::vector<Json> events;
};

// Path of the program binary in the build tree.
// Runs the program with `args`; `signal_after` sends SIGTERM after that delay.
ProgramRun run_program(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& environment = {},
                       std::optional<std::chrono::milliseconds> sigterm_after = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory under /tmp, removed with its contents by the owner.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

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

 private:
  std::string control_call(const char* member, const std::string* argument);

  std::optional<TempDir> dir_;
  SpawnedProcess daemon_;
  SpawnedProcess service_;
  std::string address_;
};

// SIGTERM and SIGINT store their number in zel::stop_signal, as in the program.
void install_stop_signal_handler();
// Clears zel::stop_signal again (tests only).
void reset_stop_signal();

}  // namespace zel::test
