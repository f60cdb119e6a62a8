/*
 * Runs a child process and collects its output on a reader thread while the test goes on. The
 * constructor prepares everything, forks and starts the reader, which fills the texts and events
 * under mutex_ and announces changes through changed_; the wait_for functions sleep on that. The
 * end of a child has two parts: the process is reaped, then finish_reader() lets the pipes run dry
 * or cuts them off through wake_. After reaped_ is set, the pid is not signalled again. Child is a
 * thin layer on top for shell commands.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tests/support/process.h"

extern char** environ;

namespace zel::test {
namespace {

// Starts from the test's own environment and lays `changes` over it: a value sets the variable, an
// empty optional removes it. Only the first equals sign splits, so "A=b=c" is the variable A with
// the value "b=c".
std::vector<std::string> child_environment(const Env& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> result;
  for (const auto& [key, value] : vars) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// the end mark that execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The read end of a new pipe in `read_end`, the write end returned.
UniqueFd open_pipe(UniqueFd& read_end) {
  int ends[2];
  // Close-on-exec keeps the write end out of other children; one of them holding it open would
  // keep the reader from seeing the end of the output.
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  read_end.reset(ends[0]);
  return UniqueFd(ends[1]);
}

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, int null_in, int out, int err,
                             bool dies_with_starting_thread) {
  // The kernel sends this signal when the thread that forked ends, even if the rest of its process
  // lives on.
  if (dies_with_starting_thread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::dup2(null_in, STDIN_FILENO);
  // A negative number means inherit. The duplicate made by dup2 has no close-on-exec flag, so it
  // survives the exec while the original closes.
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  // The test process may have blocked or ignored signals; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

// How often wait() looks for the exit, as waitpid has no timeout of its own.
constexpr std::chrono::milliseconds kPollPeriod{10};

// Every run of the program leaves its standard error in the build tree, so
// that a check after the suite can hold each event line against the
// catalogue (docs/event_catalogue.py lines).
void keep_event_lines(pid_t child, const std::string& text) {
  if (text.empty()) return;
  const std::string dir = std::string(ZEL_TEST_BINARY_DIR) + "/event-lines";
  ::mkdir(dir.c_str(), 0755);  // EEXIST is fine; a failed open below says nothing either way
  // The test's pid and the child's pid form the name, as in "1200-1234.log", so test processes
  // running side by side write separate files.
  std::ofstream(dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(child) + ".log") << text;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, ChildOptions options) {
  if (argv.empty()) return;
  // Everything the child needs is built before fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> env_texts = child_environment(env);
  // After a fork in a threaded process the child must not allocate, since another thread may have
  // held the heap's lock. These arrays are therefore finished here, and the strings behind them
  // are not touched again.
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env_texts);

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  UniqueFd out_read;
  UniqueFd err_read;
  UniqueFd out_write;
  UniqueFd err_write;
  if (options.out == ChildOutput::capture) out_write = open_pipe(out_read);
  if (options.err == ChildOutput::capture) err_write = open_pipe(err_read);
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  // If anything is missing, nothing is forked and no reader starts; the descriptors opened so far
  // close with their owners.
  if (!null_in || !null_out || !wake_ || (options.out == ChildOutput::capture && !out_write) ||
      (options.err == ChildOutput::capture && !err_write)) {
    return;
  }
  const auto target = [&](ChildOutput where, const UniqueFd& pipe_end) {
    if (where == ChildOutput::capture) return pipe_end.get();
    if (where == ChildOutput::discard) return null_out.get();
    return -1;
  };
  const int out_fd = target(options.out, out_write);
  const int err_fd = target(options.err, err_write);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Does not return. If the program cannot be executed, that shows as exit status 127.
    exec_child(arg_pointers.data(), env_pointers.data(), null_in.get(), out_fd, err_fd,
               options.dies_with_starting_thread);
  }
  if (pid < 0) return;
  pid_ = pid;
  keeps_event_lines_ = argv[0] == program_path() && options.err == ChildOutput::capture;
  // The parent has to give up its write ends, or the pipes would never report their end to the
  // reader.
  out_write.reset();
  err_write.reset();
  reader_ = std::thread([this, out = std::move(out_read), err = std::move(err_read)]() mutable {
    read_output(std::move(out), std::move(err));
  });
}

ChildProcess::~ChildProcess() {
  // Order matters: kill and reap, then join the reader, and only then read err_text_, which needs
  // no lock once the thread is gone.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  finish_reader(std::chrono::steady_clock::now());
  if (keeps_event_lines_) keep_event_lines(pid_, err_text_);
}

void ChildProcess::read_output(UniqueFd out, UniqueFd err) {
  std::string pending_err;
  for (;;) {
    // poll skips negative descriptors, so a stream that has ended can stay in the array.
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (!out && !err) break;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the pipes, so a wake-up ends the loop even if they are still open.
    if (fds[0].revents != 0) break;
    char buffer[65536];
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        (i == 1 ? out : err).reset();
      } else if (i == 1) {
        out_text_.append(buffer, static_cast<std::size_t>(n));
      } else {
        pending_err.append(buffer, static_cast<std::size_t>(n));
        take_stderr_lines(pending_err, false);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The unfinished last line is added before output_ended_ is set, so whoever sees the end also
  // sees the full text.
  take_stderr_lines(pending_err, true);
  output_ended_ = true;
  changed_.notify_all();
}

// The caller holds mutex_. Reads may cut a line anywhere: from two lines of which the second is
// half there, the first is stored and the rest waits in `pending`. Text without a final newline
// joins err_text_ at the end but is not parsed as an event.
void ChildProcess::take_stderr_lines(std::string& pending, bool at_end) {
  std::size_t newline;
  while ((newline = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    err_text_ += line + "\n";
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events_.push_back(std::move(event));
  }
  if (at_end) {
    err_text_ += pending;
    pending.clear();
  }
}

void ChildProcess::finish_reader(std::chrono::steady_clock::time_point deadline) {
  // After the first join this is no longer joinable, so wait() and the destructor can both come
  // through here.
  if (!reader_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return output_ended_; });
  }
  // A descendant that keeps the pipes open must not hold the test up.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  reader_.join();
}

nlohmann::json ChildProcess::wait_for_event(const std::string& name, std::chrono::milliseconds timeout,
                                            std::size_t skip) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      // `skip` counts matches to pass over: with 1, the first match compares 0 with 1 and the
      // second is returned. `checked` survives the wake-ups, so an event is not counted twice.
      if (events_[checked].value("event", "") == name && seen++ == skip) return events_[checked];
    }
    if (output_ended_) return nullptr;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
  }
}

std::optional<std::string> ChildProcess::wait_for_stdout_line(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool has_line =
      changed_.wait_for(lock, timeout, [this] { return output_ended_ || out_text_.find('\n') != std::string::npos; });
  // The line is not consumed, so a later call returns the same first line. Output that ends
  // without a newline gives nothing.
  const std::size_t newline = out_text_.find('\n');
  if (!has_line || newline == std::string::npos) return std::nullopt;
  return out_text_.substr(0, newline);
}

std::vector<nlohmann::json> ChildProcess::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_text_;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_text_;
}

void ChildProcess::send_signal(int signo) {
  // Until it is reaped, an ended child keeps its pid; afterwards the number may belong to a
  // stranger.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

void ChildProcess::reap(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    // The shell's convention: a child killed by SIGTERM, signal 15, gets status 143.
    status_ = 128 + term_signal_;
  }
}

// Returns -1 on a timeout, after killing the child, but still records how it ended; a later call
// then returns that status, 137 after the SIGKILL.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reap(status);
      finish_reader(std::chrono::steady_clock::now());
      return -1;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  reap(status);
  // The reader gets what is left of the timeout, in case a descendant still holds the pipes.
  finish_reader(deadline);
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  send_signal(SIGTERM);
  const int status = wait(grace);
  // A timeout makes wait() return -1, so the recorded status from the forced kill is passed on
  // instead.
  return status == -1 ? status_ : status;
}

namespace {
// A shell command ends when its test says; the test's own timeout bounds it.
constexpr std::chrono::hours kNoTimeout{24};
}  // namespace

// Both streams are inherited, so no pipes exist and the reader thread ends at once.
Child::Child(const std::string& command)
    : process_({"/bin/sh", "-c", command}, {}, ChildOptions{ChildOutput::inherit, ChildOutput::inherit, false}) {}

int Child::wait() {
  const int status = process_.wait(kNoTimeout);
  // Death by a signal becomes -1 here, not 128 plus its number.
  return process_.term_signal() != 0 ? -1 : status;
}

}  // namespace zel::test
