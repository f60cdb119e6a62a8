/*
 * Runs a child to its end through ChildProcess and turns JSON event lines into values that tests
 * can search. run_process gathers status and output; parse_events makes the list that the finding,
 * counting and naming functions take.
 */
#include "tests/support/process.h"

#include <sstream>

namespace zel::test {

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  ChildProcess child(argv, options.env, ChildOptions{ChildOutput::capture, ChildOutput::capture, false});
  if (!child.started()) {
    result.err = "could not start " + (argv.empty() ? std::string("nothing") : argv[0]);
    return result;
  }
  // The wait comes before the output is taken, which is complete only once the child has ended.
  const int status = child.wait(options.timeout);
  result.timed_out = status == -1;
  result.term_signal = child.term_signal();
  // A signal shows in wait() as 128 + N, a number a plain exit could also give, so term_signal
  // decides: SIGTERM gives 143 but leaves exit_status at -1.
  if (!result.timed_out && result.term_signal == 0) result.exit_status = status;
  result.out = child.stdout_text();
  result.err = child.stderr_text();
  return result;
}

std::string program_path() { return std::string(ZEL_TEST_BINARY_DIR) + "/app/quorvan_wayland_capture"; }

std::vector<nlohmann::json> parse_events(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A line that is not JSON gives a discarded value, which is_object() rejects, so other text is
    // skipped.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

nlohmann::json find_event(const std::vector<nlohmann::json>& events, const std::string& name) {
  for (const nlohmann::json& event : events) {
    // value() throws on anything but an object, which parse_events rules out; an event without the
    // member compares as empty.
    if (event.value("event", "") == name) return event;
  }
  return nullptr;
}

std::size_t count_events(const std::vector<nlohmann::json>& events, const std::string& name) {
  std::size_t count = 0;
  for (const nlohmann::json& event : events) count += event.value("event", "") == name ? 1 : 0;
  return count;
}

std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& events, const std::string& name) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& event : events) {
    if (event.value("event", "") == name) found.push_back(event);
  }
  return found;
}

std::vector<std::string> event_names(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> names;
  for (const nlohmann::json& event : events) names.push_back(event.value("event", ""));
  return names;
}

}  // namespace zel::test
