// Tells the supervisor when its FIFO reader has stopped taking the stream,
// and what that cost once it reads again. Back-pressure stays as it is: the
// producers wait for the reader, and the frames and audio that pass
// meanwhile are lost; this watch only reports it. Polled from the capture
// main loop, so the writer never waits on it.
//
//   ReaderStallWatch watch(fifo, path, [&](auto at) { return losses_at(at); });
//   ... every 100 ms: watch.poll(std::chrono::steady_clock::now());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zel {

class FifoWriter;

// Cumulative counts of what the run lost; the watch reports their growth
// over one stall.
struct OutputLosses {
  std::uint64_t frames_dropped_output_blocked = 0;
  std::optional<std::uint64_t> audio_samples_lost;  // only with audio
};

class ReaderStallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The losses counted up to the time given (frames not encoded while a
  // write waits are counted as the wait goes on).
  using LossReader = std::function<OutputLosses(Clock::time_point)>;

  // A pipe full for this long is a stalled reader.
  static constexpr std::chrono::milliseconds kStallAfter{1000};
  // The producers count their losses once their blocked call returns, just
  // after the pipe drained: the report waits this long for them.
  static constexpr std::chrono::milliseconds kSettle{200};

  ReaderStallWatch(const FifoWriter& fifo, std::string path, LossReader losses);

  // Emits fifo.reader_stalled once a stall has lasted kStallAfter, and
  // fifo.reader_resumed kSettle after the reader drained the pipe. A stall
  // that ends because the reader left says nothing more here (the writer
  // reports that).
  void poll(Clock::time_point now);

 private:
  const FifoWriter& fifo_;
  std::string path_;
  LossReader losses_;
  std::optional<Clock::time_point> stall_start_;  // of the stall reported and not yet over
  OutputLosses at_stall_;
  std::optional<Clock::time_point> drained_at_;  // resumed, report pending
  std::chrono::milliseconds stalled_for_{0};
};

// Whole frame periods a video write spent waiting for the output: each is a
// frame the pacer could not encode meanwhile. Waits shorter than a period
// are normal and count nothing.
std::uint64_t frame_periods_waited(std::chrono::nanoseconds waited, int fps) noexcept;

// The frame periods video writes have spent waiting for the output, counted
// as they pass: a wait still going on counts its whole periods so far, so
// that a report during a long wait (a reader that stalled, the wait for a
// new one) already shows them. Any thread.
class OutputWaitPeriods {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutputWaitPeriods(int fps) : fps_(fps) {}
  void begin(Clock::time_point now);
  void end(Clock::time_point now);
  std::uint64_t count(Clock::time_point now) const;

 private:
  const int fps_;
  mutable std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::optional<Clock::time_point> since_;
};

}  // namespace zel
