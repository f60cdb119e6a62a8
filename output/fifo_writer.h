// The output named pipe: created if missing, opened once the supervising
// reader is there, written so that a slow reader slows the producer down, and
// reconnected whenever a reader comes back after the last one went away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace zel {

// How one write ended. Whatever the outcome, the reader got either all of the
// bytes or none of them (see FifoWriter::write_whole).
enum class WriteOutcome {
  written,
  no_reader,       // none was there, or it left during the call
  stalled_reader,  // it did not read, and the run is stopping (or close was called)
  failed,          // the pipe refused the bytes for another reason (fifo.write_failed)
};

// What became of the video frames a producer handed to the writer: each is
// counted in exactly one of these, once its write ended.
struct FrameWriteCounters {
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> no_reader{0};
  std::atomic<std::uint64_t> stalled_reader{0};
  std::atomic<std::uint64_t> keyframe_wait{0};  // left out until a new reader's first keyframe
  std::atomic<std::uint64_t> failed{0};

  void count(WriteOutcome outcome, std::uint64_t frames) noexcept;
};

struct FifoCounters {
  std::uint64_t bytes_written = 0;
  std::uint64_t writes_succeeded = 0;
  std::uint64_t writes_failed = 0;
  std::uint64_t reopens = 0;
};

// How long the writer waits on readers. The defaults are the program's; tests
// shorten them.
struct FifoReaderWaits {
  // After the reader left: the wait for a new one before fifo.reopen_failed.
  std::chrono::seconds reopen_wait{3};
  // After a termination request: how long a reader that does not read may
  // hold writes up before fifo.write_abandoned drops the rest of the stream.
  std::chrono::milliseconds stop_grace{500};
  // After fifo.reopen_failed: how often writes look again, quietly, for a
  // reader that came back.
  std::chrono::milliseconds quiet_retry{250};
};

class FifoWriter {
 public:
  using ReopenCallback = std::function<void()>;

  explicit FifoWriter(std::string path, FifoReaderWaits waits = {});
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Ensures a FIFO at the path (created with `mode` when missing) and waits up
  // to `reader_timeout_sec` for a reader. True at once when already open.
  bool open(int reader_timeout_sec, mode_t mode);

  // The first step of open, on its own: lets a caller start a reader on the
  // FIFO before the writer waits for it.
  bool ensure_fifo(mode_t mode);

  // Writes all bytes or none of them, so that a reader never gets part of
  // what one call carries. The bytes go in only once the pipe has room for
  // all of them and `keep_free` more (room kept for a later write that must
  // still get through); the pipe is grown for a call that could never fit.
  // Waits while there is no room (back-pressure), but not for good once a
  // termination was requested or close was called: the bytes are then
  // dropped whole. A call larger than the largest pipe the system allows is
  // written in pieces, and only such a call can be cut by a stop.
  WriteOutcome write_whole(const void* data, std::size_t size, std::size_t keep_free = 0);

  // write_whole without room kept: true when written.
  // After the reader left, waits up to `reopen_wait` for a new one: the bytes
  // of that call are dropped, the next call reaches the new reader, and the
  // reopen callback has run in between. A reader that comes back later is
  // picked up by later calls (or by reconnect_if_reader_returned) in the same
  // way.
  bool write(const void* data, std::size_t size) { return write_whole(data, size) == WriteOutcome::written; }

  // After a reader went away and none came back in time: tries to open the
  // FIFO again, at most once per `quiet_retry` and without an event per try.
  // True when the writer is open (also when it never lost its reader).
  bool reconnect_if_reader_returned();

  // Closes the write end; safe twice, and from another thread than write: a
  // write waiting for the reader gives up, then the descriptor is closed.
  void close();
  bool is_open() const noexcept { return fd_.load() >= 0; }
  void counters(FifoCounters& out) const noexcept;

  // For a watcher on another thread. While a write waits for the reader to
  // make room: since when the pipe has taken no byte; empty when no write
  // waits. A wait that ends because the reader read again sets last_drained
  // (before full_since clears); one that ends otherwise (the reader left,
  // close, shutdown) does not.
  std::optional<std::chrono::steady_clock::time_point> full_since() const noexcept;
  std::optional<std::chrono::steady_clock::time_point> last_drained() const noexcept;

  // Called (under the write lock) after a reconnection; must not call back
  // into the writer. Set it right after a successful open.
  void set_on_reopen(ReopenCallback callback) { on_reopen_ = std::move(callback); }

 private:
  using Clock = std::chrono::steady_clock;

  // Polls every 200 ms until a reader has the FIFO open; gives up at the
  // timeout, on a termination request or on close. Never follows a link and
  // refuses anything but a FIFO. The descriptor stays non-blocking, or -1.
  int open_for_write(int timeout_sec);
  bool reconnect_after_epipe(std::size_t bytes_remaining);
  bool try_reopen_quietly();
  void adopt_reconnected(UniqueFd fd);
  bool wait_writable(int fd, std::size_t bytes_remaining);
  bool wait_writable_once(int fd, std::chrono::milliseconds timeout);
  // Waits until the pipe can take `needed` bytes at once (a call of `size`
  // and the room it keeps free); false as wait_writable.
  bool wait_for_room(int fd, std::size_t needed, std::size_t size);
  bool pipe_can_hold(int fd, std::size_t needed);
  bool abandon_wait(std::size_t bytes_remaining, std::chrono::milliseconds& timeout);
  WriteOutcome write_in_pieces(int fd, const unsigned char* data, std::size_t size);
  bool wait_for_wake(std::chrono::milliseconds timeout, int also = -1);
  void report_not_fifo(mode_t mode);

  std::string path_;
  FifoReaderWaits waits_;
  std::atomic<int> fd_{-1};
  std::mutex write_mutex_;
  ReopenCallback on_reopen_;
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> writes_succeeded_{0};
  std::atomic<std::uint64_t> writes_failed_{0};
  std::atomic<std::uint64_t> reopens_{0};
  // Steady-clock nanoseconds; 0 for none. See full_since.
  std::atomic<std::int64_t> full_since_ns_{0};
  std::atomic<std::int64_t> last_drained_ns_{0};

  // Wakes a write or reader wait so that close need not wait for it.
  UniqueFd wake_;
  std::atomic<bool> closing_{false};
  // Under write_mutex_: the reader left and no new one came in time.
  bool awaiting_reader_ = false;
  bool quiet_failure_reported_ = false;
  Clock::time_point next_quiet_try_{};
  // Under write_mutex_: once a termination was requested, how long writes
  // may still wait for a reader that does not read.
  std::optional<Clock::time_point> stop_deadline_;
  bool abandon_reported_ = false;
};

}  // namespace zel
