// The output named pipe: created if missing, opened once the supervising
// reader is there, written with blocking writes so that a slow reader slows
// the producer down, and reconnected when the reader goes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zel {

struct FifoCounters {
  std::uint64_t bytes_written = 0;
  std::uint64_t writes_succeeded = 0;
  std::uint64_t writes_failed = 0;
  std::uint64_t reopens = 0;
};

class FifoWriter {
 public:
  using ReopenCallback = std::function<void()>;

  explicit FifoWriter(std::string path);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Ensures a FIFO at the path (created with `mode` when missing), waits up to
  // `reader_timeout_sec` for a reader and switches the descriptor to blocking
  // writes. True at once when already open.
  bool open(int reader_timeout_sec, mode_t mode);

  // Steps of open, usable on their own.
  bool ensure_fifo(mode_t mode);
  // Polls every 200 ms until a reader has the FIFO open; gives up at the
  // timeout or on a termination request. The descriptor is non-blocking, or -1.
  int open_for_write(int timeout_sec);
  bool make_blocking(int fd);

  // Writes all bytes or fails. After the reader left, waits up to 3 s for a
  // new one: the bytes of that call are dropped, the next call reaches the new
  // reader, and the reopen callback has run in between.
  bool write(const void* data, std::size_t size);

  // Closes the write end; safe twice, and from another thread than write.
  void close();
  bool is_open() const noexcept { return fd_.load() >= 0; }
  void counters(FifoCounters& out) const noexcept;

  // Called (under the write lock) after a reconnection; must not call back
  // into the writer. Set it right after a successful open.
  void set_on_reopen(ReopenCallback callback) { on_reopen_ = std::move(callback); }
  // A broken pipe triggers a reconnection unless this is switched off.
  void set_reopen_on_epipe(bool reopen) noexcept { reopen_on_epipe_ = reopen; }

  const std::string& path() const noexcept { return path_; }

 private:
  bool reconnect_after_epipe(std::size_t bytes_remaining);

  std::string path_;
  std::atomic<int> fd_{-1};
  std::mutex write_mutex_;
  bool reopen_on_epipe_ = true;
  ReopenCallback on_reopen_;
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> writes_succeeded_{0};
  std::atomic<std::uint64_t> writes_failed_{0};
  std::atomic<std::uint64_t> reopens_{0};
};

}  // namespace zel
