// A program running in the background whose JSON events are read line by
// line while it runs, as a supervisor reads them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::test {

class ChildProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  ChildProcess(const std::vector<std::string>& argv, const Env& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first event with this name (counting from the `skip`-th), waiting up
  // to `timeout` for it; null on timeout or when the child ended without it.
  nlohmann::json wait_for_event(const std::string& name, std::chrono::milliseconds timeout, std::size_t skip = 0);
  std::vector<nlohmann::json> events() const;
  std::string stderr_text() const;

  void send_signal(int signo);
  // Exit status, or -1 (killed by a signal, or still running at the timeout,
  // in which case the child is killed).
  int wait(std::chrono::milliseconds timeout);

 private:
  void read_stderr(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

}  // namespace zel::test
