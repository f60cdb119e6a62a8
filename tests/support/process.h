// Runs a program as a child process the way a supervisor would, collecting
// its exit status, standard output and standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::test {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (value) or to remove (nullopt) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{30000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The program under test, built beside the tests.
std::string program_path();

// Every line of `text` that parses as a JSON object.
std::vector<nlohmann::json> parse_events(const std::string& text);

// The first event with this name, or null.
nlohmann::json find_event(const std::vector<nlohmann::json>& events, const std::string& name);
std::size_t count_events(const std::vector<nlohmann::json>& events, const std::string& name);

}  // namespace zel::test
