#include "output/fifo_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "log/event_log.h"
#include "log/stop_signal.h"

namespace zel {

namespace {

constexpr int kReopenTimeoutSec = 3;

// Owns a descriptor until it is handed to the writer.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

LogFields errno_fields(const std::string& path, int error) {
  return {{"path", path}, {"errno", error}, {"strerror", std::strerror(error)}};
}

// Sleeps the whole interval even when a signal interrupts it.
void sleep_200ms() noexcept {
  timespec remaining{0, 200 * 1000 * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

FifoWriter::FifoWriter(std::string path) : path_(std::move(path)) {}

FifoWriter::~FifoWriter() { close(); }

bool FifoWriter::open(int reader_timeout_sec, mode_t mode) {
  if (fd_.load() >= 0) return true;
  if (!ensure_fifo(mode)) return false;
  UniqueFd fd(open_for_write(reader_timeout_sec));
  if (!fd) return false;
  if (!make_blocking(fd.get())) return false;
  fd_.store(fd.release());
  return true;
}

bool FifoWriter::ensure_fifo(mode_t mode) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    if (S_ISFIFO(info.st_mode)) {
      log_event(LogLevel::info, "fifo.using_existing", {{"path", path_}});
      return true;
    }
    log_event(LogLevel::error, "fifo.path_not_fifo",
              {{"path", path_}, {"mode", static_cast<unsigned>(info.st_mode)}});
    return false;
  }
  const int stat_error = errno;
  if (stat_error != ENOENT) {
    log_event(LogLevel::error, "fifo.stat_failed", errno_fields(path_, stat_error));
    return false;
  }
  if (::mkfifo(path_.c_str(), mode) != 0) {
    log_event(LogLevel::error, "fifo.mkfifo_failed", errno_fields(path_, errno));
    return false;
  }
  log_event(LogLevel::info, "fifo.created", {{"path", path_}, {"perm", static_cast<unsigned>(mode)}});
  return true;
}

int FifoWriter::open_for_write(int timeout_sec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  int attempts = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log_event(LogLevel::error, "fifo.open.reader_timeout", {{"path", path_}, {"timeout_sec", timeout_sec}});
      return -1;
    }
    if (stop_requested()) {
      log_event(LogLevel::warn, "fifo.open.aborted_by_signal");
      return -1;
    }
    // Without O_NONBLOCK this open would block until a reader came, deaf to
    // the timeout and to termination requests.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      if (attempts == 0) {
        log_event(LogLevel::info, "fifo.opened", {{"path", path_}});
      } else {
        log_event(LogLevel::info, "fifo.opened_after_wait", {{"path", path_}, {"attempts", attempts}});
      }
      return fd;
    }
    const int open_error = errno;
    if (open_error != ENXIO) {
      log_event(LogLevel::error, "fifo.open_failed", errno_fields(path_, open_error));
      return -1;
    }
    ++attempts;
    if (attempts == 1) {
      log_event(LogLevel::info, "fifo.waiting_for_reader", {{"path", path_}, {"timeout_sec", timeout_sec}});
    }
    sleep_200ms();
  }
}

bool FifoWriter::make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) {
    log_event(LogLevel::error, "fifo.fcntl_getfl_failed", {{"errno", errno}});
    return false;
  }
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    log_event(LogLevel::error, "fifo.fcntl_setfl_failed", {{"errno", errno}});
    return false;
  }
  return true;
}

bool FifoWriter::write(const void* data, std::size_t size) {
  if (size == 0) return true;
  std::lock_guard<std::mutex> lock(write_mutex_);
  const int fd = fd_.load();
  if (fd < 0) {
    writes_failed_.fetch_add(1);
    return false;
  }
  const auto* next = static_cast<const unsigned char*>(data);
  std::size_t remaining = size;
  for (;;) {
    const ssize_t n = ::write(fd, next, remaining);
    if (n > 0) {
      const auto done = static_cast<std::size_t>(n);
      if (done == remaining) {
        writes_succeeded_.fetch_add(1);
        bytes_written_.fetch_add(size);
        return true;
      }
      next += done;
      remaining -= done;  // partial writes are normal on a pipe
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return reconnect_after_epipe(remaining);
    LogFields fields = errno_fields(path_, errno);
    fields["bytes_remaining"] = remaining;
    log_event(LogLevel::error, "fifo.write_failed", fields);
    writes_failed_.fetch_add(1);
    return false;
  }
}

// Runs under the write lock. The bytes of the broken call are dropped: the
// new reader starts with the next call, after the reopen callback has run.
bool FifoWriter::reconnect_after_epipe(std::size_t bytes_remaining) {
  log_event(LogLevel::warn, "fifo.write_epipe", {{"path", path_}, {"bytes_remaining", bytes_remaining}});
  const int old_fd = fd_.exchange(-1);
  if (old_fd >= 0) ::close(old_fd);
  writes_failed_.fetch_add(1);
  if (!reopen_on_epipe_) return false;

  UniqueFd fd(open_for_write(kReopenTimeoutSec));
  if (!fd) {
    log_event(LogLevel::error, "fifo.reopen_failed", {{"path", path_}});
    return false;
  }
  if (!make_blocking(fd.get())) return false;
  fd_.store(fd.release());
  reopens_.fetch_add(1);
  log_event(LogLevel::info, "fifo.reopened", {{"path", path_}});
  if (on_reopen_) {
    try {
      on_reopen_();
    } catch (...) {
      // The stream goes on without whatever the callback meant to do.
    }
  }
  return false;
}

void FifoWriter::close() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  log_event(LogLevel::info, "fifo.closed", {{"path", path_}});
}

void FifoWriter::counters(FifoCounters& out) const noexcept {
  out.bytes_written = bytes_written_.load();
  out.writes_succeeded = writes_succeeded_.load();
  out.writes_failed = writes_failed_.load();
  out.reopens = reopens_.load();
}

}  // namespace zel
