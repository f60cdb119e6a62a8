// A program running in the background, owned by a test: its standard output
// and error read while it runs (error as JSON event lines, the way a
// supervisor reads them), signals, and a bounded wait for its end. The child
// is killed and reaped when its owner goes, so none outlives its test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace zel::test {

// Variables to set (value) or to remove (nullopt) in a child's environment;
// the rest is inherited.
using Env = std::map<std::string, std::optional<std::string>>;

// Where a child's standard output or error goes.
enum class ChildOutput { inherit, discard, capture };

struct ChildOptions {
  ChildOutput out = ChildOutput::discard;
  ChildOutput err = ChildOutput::capture;
  // SIGKILL for the child when the thread that started it ends, so that a
  // test that crashes leaves no daemon behind. Leave it off for a child
  // started on a thread that ends before the child should.
  bool dies_with_starting_thread = false;
};

class ChildProcess {
 public:
  using Env = test::Env;

  // Runs argv[0] (a path). Standard input is /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv, const Env& env = {}, ChildOptions options = {});
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first event with this name (counting from the `skip`-th), waiting up
  // to `timeout` for it; null on timeout or when the child ended without it.
  nlohmann::json wait_for_event(const std::string& name, std::chrono::milliseconds timeout, std::size_t skip = 0);
  // The first line of standard output without its newline, waiting up to
  // `timeout`; nullopt on timeout or when output ended without a line.
  std::optional<std::string> wait_for_stdout_line(std::chrono::milliseconds timeout);
  std::vector<nlohmann::json> events() const;
  std::string stderr_text() const;
  std::string stdout_text() const;

  void send_signal(int signo);
  // Exit status, 128 + N when signal N ended it (as a shell shows it), or
  // -1 when it still ran at the timeout (it is killed then). Once the child
  // has ended, everything it wrote is readable. Safe to call again.
  int wait(std::chrono::milliseconds timeout);
  // The signal that ended the child, 0 when it exited or still runs.
  int term_signal() const { return term_signal_; }
  // SIGTERM, and SIGKILL if the child has not ended within `grace`; the
  // status as wait() gives it. Safe twice.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  void read_output(UniqueFd out, UniqueFd err);
  void take_stderr_lines(std::string& pending, bool at_end);
  // Ends the reader: waits for the end of output until `deadline`, then
  // tells it to stop reading.
  void finish_reader(std::chrono::steady_clock::time_point deadline);
  void reap(int status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int term_signal_ = 0;
  UniqueFd wake_;  // written to make the reader stop
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_;
  std::string err_text_;
  std::vector<nlohmann::json> events_;
  bool output_ended_ = false;
  bool keeps_event_lines_ = false;
};

// `/bin/sh -c command` with standard output and error inherited: a FIFO
// reader or writer, a tone source.
class Child {
 public:
  explicit Child(const std::string& command);

  bool running() const { return process_.started(); }
  // Exit status, or -1 when a signal ended it.
  int wait();

 private:
  ChildProcess process_;
};

}  // namespace zel::test
