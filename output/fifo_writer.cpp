#include "output/fifo_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/safe_file.h"
#include "base/stop_signal.h"
#include "log/event_log.h"

namespace zel {

namespace {

constexpr std::chrono::milliseconds kReaderPollInterval{200};
// How often the wait for a reader tries to open the FIFO: a reader that
// blocks in its open (as ffmpeg's does) shows no other sign of itself, and a
// try is one failed open, cheap enough to make often.
constexpr std::chrono::milliseconds kReaderOpenRetry{20};
// How often a write that waits for room in a pipe that is not full looks
// again: the kernel wakes a writer when one page frees, not when enough of
// them have.
// It backs off while the reader takes nothing, up to kRoomRecheckMax.
constexpr std::chrono::milliseconds kRoomRecheck{2};
constexpr std::chrono::milliseconds kRoomRecheckMax{50};
// The reader may have read only part of the page at the head of the pipe;
// the rest of that page takes no new bytes.
constexpr std::size_t kPipePage = 4096;
// The most the writer grows a pipe to, for a call that needs it: the
// system's default limit for unprivileged processes.
constexpr std::size_t kLargestPipe = 1 << 20;

LogFields errno_fields(const std::string& path, int error) {
  return {{"path", path}, {"errno", error}, {"strerror", std::strerror(error)}};
}

std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::optional<std::chrono::steady_clock::time_point> from_steady_ns(std::int64_t ns) {
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// What a write can put into the pipe now, with its capacity; empty when the
// pipe cannot say (the write then tells what is wrong).
struct PipeRoom {
  std::size_t capacity = 0;
  std::size_t room = 0;
};

std::optional<PipeRoom> pipe_room(int fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int queued = 0;
  if (capacity <= 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return std::nullopt;
  PipeRoom pipe;
  pipe.capacity = static_cast<std::size_t>(capacity);
  const std::size_t taken = queued == 0 ? 0 : static_cast<std::size_t>(queued) + kPipePage;
  pipe.room = taken < pipe.capacity ? pipe.capacity - taken : 0;
  return pipe;
}

// Reads what the watch on the FIFO reported: true when someone opened it.
// A watch that ended (the FIFO was removed or replaced) is dropped, and the
// wait goes on by polling alone.
bool reader_opened(UniqueFd& opens) {
  alignas(inotify_event) char events[4096];
  bool opened = false;
  for (;;) {
    const ssize_t n = ::read(opens.get(), events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event{};
      std::memcpy(&event, events + at, sizeof event);
      if ((event.mask & IN_OPEN) != 0) opened = true;
      if ((event.mask & IN_IGNORED) != 0) {
        opens.reset();
        return opened;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return opened;
}

}  // namespace

void FrameWriteCounters::count(WriteOutcome outcome, std::uint64_t frames) noexcept {
  if (frames == 0) return;
  switch (outcome) {
    case WriteOutcome::written: written.fetch_add(frames); break;
    case WriteOutcome::no_reader: no_reader.fetch_add(frames); break;
    case WriteOutcome::stalled_reader: stalled_reader.fetch_add(frames); break;
    case WriteOutcome::failed: failed.fetch_add(frames); break;
  }
}

FifoWriter::FifoWriter(std::string path, FifoReaderWaits waits)
    : path_(std::move(path)), waits_(waits), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FifoWriter::~FifoWriter() { close(); }

bool FifoWriter::open(int reader_timeout_sec, mode_t mode) {
  if (fd_.load() >= 0) return true;
  if (!ensure_fifo(mode)) return false;
  const int fd = open_for_write(reader_timeout_sec);
  if (fd < 0) return false;
  fd_.store(fd);
  return true;
}

bool FifoWriter::ensure_fifo(mode_t mode) {
  struct stat info {};
  // lstat: a link is not a FIFO, whatever it points to.
  if (::lstat(path_.c_str(), &info) == 0) {
    if (S_ISFIFO(info.st_mode)) {
      log_event(LogLevel::info, "fifo.using_existing", {{"path", path_}});
      return true;
    }
    report_not_fifo(info.st_mode);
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

void FifoWriter::report_not_fifo(mode_t mode) {
  log_event(LogLevel::error, "fifo.path_not_fifo", {{"path", path_}, {"mode", static_cast<unsigned>(mode)}});
}

int FifoWriter::open_for_write(int timeout_sec) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_sec);
  int attempts = 0;
  // A reader that opens the FIFO without blocking (as a supervisor should)
  // wakes the wait at once. One that blocks in its open shows no sign until a
  // writer comes, so the wait also tries every kReaderOpenRetry.
  UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (opens && ::inotify_add_watch(opens.get(), path_.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) opens.reset();
  for (;;) {
    if (Clock::now() >= deadline) {
      log_event(LogLevel::error, "fifo.open.reader_timeout", {{"path", path_}, {"timeout_sec", timeout_sec}});
      return -1;
    }
    if (stop_requested()) {
      log_event(LogLevel::warn, "fifo.open.aborted_by_signal");
      return -1;
    }
    if (closing_.load()) return -1;
    // Without O_NONBLOCK this open would block until a reader came, deaf to
    // the timeout and to termination requests.
    OpenedFile opened = open_file_of_type(path_, O_WRONLY, FileType::fifo);
    if (opened.ok()) {
      if (attempts == 0) {
        log_event(LogLevel::info, "fifo.opened", {{"path", path_}});
      } else {
        log_event(LogLevel::info, "fifo.opened_after_wait", {{"path", path_}, {"attempts", attempts}});
      }
      return opened.fd.release();
    }
    if (opened.wrong_type()) {
      report_not_fifo(opened.found_mode);  // nothing is written into it
      return -1;
    }
    if (opened.error == ELOOP) {
      struct stat info {};
      report_not_fifo(::lstat(path_.c_str(), &info) == 0 ? info.st_mode : S_IFLNK);
      return -1;
    }
    if (opened.error != ENXIO) {
      log_event(LogLevel::error, "fifo.open_failed", errno_fields(path_, opened.error));
      return -1;
    }
    ++attempts;
    if (attempts == 1) {
      log_event(LogLevel::info, "fifo.waiting_for_reader", {{"path", path_}, {"timeout_sec", timeout_sec}});
    }
    // The whole interval, unless close or a termination request cuts it short.
    const auto wake_at = Clock::now() + kReaderOpenRetry;
    while (Clock::now() < wake_at && !stop_requested() && !closing_.load()) {
      if (wait_for_wake(until(wake_at), opens.get())) {
        if (reader_opened(opens)) break;
      }
    }
  }
}

// Sleeps up to `timeout`; returns early when close signals the wake
// descriptor or a signal arrives, and with true when `also` became readable.
bool FifoWriter::wait_for_wake(std::chrono::milliseconds timeout, int also) {
  pollfd fds[2] = {{also, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  pollfd* first = also >= 0 ? fds : fds + 1;
  const nfds_t count = (also >= 0 ? 1 : 0) + (wake_ ? 1 : 0);
  const int ready = ::poll(first, count, static_cast<int>(timeout.count()));
  return ready > 0 && also >= 0 && (fds[0].revents & POLLIN) != 0;
}

// Whether a write that waits for the reader gives up now: on close, or once
// a termination request's grace has passed. Shortens `timeout` to that grace.
bool FifoWriter::abandon_wait(std::size_t bytes_remaining, std::chrono::milliseconds& timeout) {
  if (closing_.load()) return true;
  if (!stop_requested()) return false;
  // Shutdown completes whatever the reader does.
  if (!stop_deadline_) stop_deadline_ = Clock::now() + waits_.stop_grace;
  timeout = std::min(timeout, until(*stop_deadline_));
  if (timeout.count() > 0) return false;
  if (!abandon_reported_) {
    abandon_reported_ = true;
    log_event(LogLevel::warn, "fifo.write_abandoned",
              {{"path", path_},
               {"bytes_remaining", bytes_remaining},
               {"hint", "stopping: the reader does not read, the rest of the stream is dropped"}});
  }
  return true;
}

// Whether the pipe can ever take `needed` bytes at once; grows it when not.
bool FifoWriter::pipe_can_hold(int fd, std::size_t needed) {
  const std::optional<PipeRoom> pipe = pipe_room(fd);
  if (!pipe) return false;
  if (needed <= pipe->capacity - kPipePage) return true;
  if (needed > kLargestPipe - kPipePage) return false;
  // The kernel rounds up to a power of two pages, and refuses more than
  // /proc/sys/fs/pipe-max-size to an unprivileged process.
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(needed + kPipePage)) < 0) return false;
  const int grown = ::fcntl(fd, F_GETPIPE_SZ);
  return grown > 0 && needed <= static_cast<std::size_t>(grown) - kPipePage;
}

bool FifoWriter::wait_for_room(int fd, std::size_t needed, std::size_t size) {
  std::chrono::milliseconds recheck = kRoomRecheck;
  std::size_t last_room = SIZE_MAX;
  for (;;) {
    const std::optional<PipeRoom> pipe = pipe_room(fd);
    if (!pipe || pipe->room >= needed) {
      if (full_since_ns_.load() != 0) {
        // The reader made room again: drained first, so that a watcher that
        // sees the wait end also sees how it ended.
        last_drained_ns_.store(steady_ns(Clock::now()));
        full_since_ns_.store(0);
      }
      return true;
    }
    if (full_since_ns_.load() == 0) full_since_ns_.store(steady_ns(Clock::now()));
    std::chrono::milliseconds timeout = kReaderPollInterval;
    if (abandon_wait(size, timeout)) return false;
    pollfd out{fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, 0);
    if (ready > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;  // the write tells
    if (ready > 0) {
      recheck = pipe->room == last_room ? std::min(recheck * 2, kRoomRecheckMax) : kRoomRecheck;
      last_room = pipe->room;
      (void)wait_for_wake(std::min(timeout, recheck));
    } else {
      (void)wait_writable_once(fd, timeout);
    }
  }
}

// One wait for the pipe to take a byte, or for the wake descriptor.
bool FifoWriter::wait_writable_once(int fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
  const int ready = ::poll(fds, wake_ ? 2 : 1, static_cast<int>(timeout.count()));
  return ready > 0 && fds[0].revents != 0;
}

// The pipe is full: waits for the reader to make room. False when the write
// must give up (close, or a termination request with a reader that does not
// read); true when the next write will make progress or tell the error.
bool FifoWriter::wait_writable(int fd, std::size_t bytes_remaining) {
  for (;;) {
    std::chrono::milliseconds timeout = kReaderPollInterval;
    if (abandon_wait(bytes_remaining, timeout)) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_ ? 2 : 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return true;  // let write report what is wrong
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

WriteOutcome FifoWriter::write_whole(const void* data, std::size_t size, std::size_t keep_free) {
  if (size == 0) return WriteOutcome::written;
  std::lock_guard<std::mutex> lock(write_mutex_);
  const int fd = fd_.load();
  if (fd < 0) {
    // A reader that comes back late gets the stream from the next call on.
    if (awaiting_reader_) (void)try_reopen_quietly();
    writes_failed_.fetch_add(1);
    return WriteOutcome::no_reader;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t needed = keep_free > SIZE_MAX - size ? SIZE_MAX : size + keep_free;
  // A termination request while the pipe was full: the reader had its
  // chance, so nothing waits any more, but what still fits goes in (the raw
  // stream's closing frame, in the room kept for it).
  if (stop_deadline_ && Clock::now() >= *stop_deadline_) {
    const std::optional<PipeRoom> pipe = pipe_room(fd);
    if (!pipe || pipe->room < needed) {
      writes_failed_.fetch_add(1);
      return WriteOutcome::stalled_reader;
    }
  }
  // However this call ends, no write waits for room afterwards.
  struct FullPipeWait {
    std::atomic<std::int64_t>& since;
    ~FullPipeWait() { since.store(0); }
  } full_pipe_wait{full_since_ns_};
  if (pipe_can_hold(fd, needed) && !wait_for_room(fd, needed, size)) {
    writes_failed_.fetch_add(1);
    return WriteOutcome::stalled_reader;
  }
  // With room for all of it, the first write takes the whole call.
  return write_in_pieces(fd, bytes, size);
}

WriteOutcome FifoWriter::write_in_pieces(int fd, const unsigned char* next, std::size_t size) {
  std::size_t remaining = size;
  for (;;) {
    // Non-blocking, so that a full pipe is waited for in poll, where close
    // and termination requests are seen; back-pressure is the same.
    const ssize_t n = ::write(fd, next, remaining);
    if (n > 0) {
      if (full_since_ns_.load() != 0) {
        last_drained_ns_.store(steady_ns(Clock::now()));
        full_since_ns_.store(0);
      }
      const auto done = static_cast<std::size_t>(n);
      if (done == remaining) {
        writes_succeeded_.fetch_add(1);
        bytes_written_.fetch_add(size);
        return WriteOutcome::written;
      }
      next += done;
      remaining -= done;  // partial writes are normal on a pipe
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (full_since_ns_.load() == 0) full_since_ns_.store(steady_ns(Clock::now()));
      if (wait_writable(fd, remaining)) continue;
      writes_failed_.fetch_add(1);
      return WriteOutcome::stalled_reader;
    }
    if (n < 0 && errno == EPIPE) {
      (void)reconnect_after_epipe(remaining);
      return WriteOutcome::no_reader;
    }
    LogFields fields = errno_fields(path_, errno);
    fields["bytes_remaining"] = remaining;
    log_event(LogLevel::error, "fifo.write_failed", fields);
    writes_failed_.fetch_add(1);
    return WriteOutcome::failed;
  }
}

// Runs under the write lock. The bytes of the broken call are dropped: the
// new reader starts with the next call, after the reopen callback has run.
bool FifoWriter::reconnect_after_epipe(std::size_t bytes_remaining) {
  log_event(LogLevel::warn, "fifo.write_epipe", {{"path", path_}, {"bytes_remaining", bytes_remaining}});
  const int old_fd = fd_.exchange(-1);
  if (old_fd >= 0) ::close(old_fd);
  writes_failed_.fetch_add(1);

  UniqueFd fd(open_for_write(static_cast<int>(waits_.reopen_wait.count())));
  if (!fd) {
    log_event(LogLevel::error, "fifo.reopen_failed", {{"path", path_}});
    // Unless we are shutting down, keep looking for a reader, quietly.
    awaiting_reader_ = !closing_.load() && !stop_requested();
    quiet_failure_reported_ = false;
    next_quiet_try_ = Clock::now() + waits_.quiet_retry;
    return false;
  }
  adopt_reconnected(std::move(fd));
  return false;
}

bool FifoWriter::reconnect_if_reader_returned() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (fd_.load() >= 0) return true;
  return awaiting_reader_ && try_reopen_quietly();
}

// Runs under the write lock. One non-blocking open at most every
// quiet_retry; "no reader yet" is the normal answer and says nothing.
bool FifoWriter::try_reopen_quietly() {
  const auto now = Clock::now();
  if (now < next_quiet_try_ || closing_.load() || stop_requested()) return false;
  next_quiet_try_ = now + waits_.quiet_retry;
  OpenedFile opened = open_file_of_type(path_, O_WRONLY, FileType::fifo);
  if (opened.ok()) {
    adopt_reconnected(std::move(opened.fd));
    return true;
  }
  if (opened.error == ENXIO || opened.error == ENOENT || quiet_failure_reported_) return false;
  // Something else than a FIFO now sits at the path: say so once, write nothing.
  quiet_failure_reported_ = true;
  if (opened.wrong_type()) {
    report_not_fifo(opened.found_mode);
  } else if (opened.error == ELOOP) {
    report_not_fifo(S_IFLNK);
  } else {
    log_event(LogLevel::error, "fifo.open_failed", errno_fields(path_, opened.error));
  }
  return false;
}

// Runs under the write lock.
void FifoWriter::adopt_reconnected(UniqueFd fd) {
  awaiting_reader_ = false;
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
}

void FifoWriter::close() {
  // Wake a write that waits for room or for a reader, then close under the
  // lock, so that no write can still be using the descriptor (or a new one
  // the kernel gave the same number).
  closing_.store(true);
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    fd = fd_.exchange(-1);
    awaiting_reader_ = false;
    if (wake_) {
      std::uint64_t drained = 0;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
    closing_.store(false);
  }
  if (fd < 0) return;
  ::close(fd);
  log_event(LogLevel::info, "fifo.closed", {{"path", path_}});
}

std::optional<std::chrono::steady_clock::time_point> FifoWriter::full_since() const noexcept {
  return from_steady_ns(full_since_ns_.load());
}

std::optional<std::chrono::steady_clock::time_point> FifoWriter::last_drained() const noexcept {
  return from_steady_ns(last_drained_ns_.load());
}

void FifoWriter::counters(FifoCounters& out) const noexcept {
  out.bytes_written = bytes_written_.load();
  out.writes_succeeded = writes_succeeded_.load();
  out.writes_failed = writes_failed_.load();
  out.reopens = reopens_.load();
}

}  // namespace zel
