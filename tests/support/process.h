// Runs a program to its end the way a supervisor would, collecting its exit
// status, standard output and standard error; and reads the JSON event lines
// a program wrote.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zel::test {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  Env env;
  // Killed when it runs longer.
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
// The events named `name`, in order.
std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& events, const std::string& name);
// Their "event" names, in order.
std::vector<std::string> event_names(const std::vector<nlohmann::json>& events);

}  // namespace zel::test
