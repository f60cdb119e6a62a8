#include "app/reader_stall_watch.h"

#include "log/event_log.h"
#include "output/fifo_writer.h"

namespace zel {

namespace {

std::uint64_t milliseconds(std::chrono::steady_clock::duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

ReaderStallWatch::ReaderStallWatch(const FifoWriter& fifo, std::string path, LossReader losses)
    : fifo_(fifo), path_(std::move(path)), losses_(std::move(losses)) {}

void ReaderStallWatch::poll(Clock::time_point now) {
  if (drained_at_) {
    if (now - *drained_at_ < kSettle) return;
    const OutputLosses lost = losses_ ? losses_(now) : OutputLosses{};
    LogFields fields = {
        {"path", path_},
        {"stalled_ms", static_cast<std::uint64_t>(stalled_for_.count())},
        {"frames_dropped_output_blocked", lost.frames_dropped_output_blocked - at_stall_.frames_dropped_output_blocked},
    };
    if (lost.audio_samples_lost) {
      fields["audio_samples_lost"] = *lost.audio_samples_lost - at_stall_.audio_samples_lost.value_or(0);
    }
    log_event(LogLevel::info, "fifo.reader_resumed", fields);
    drained_at_.reset();
  }

  const std::optional<Clock::time_point> full = fifo_.full_since();
  if (stall_start_) {
    if (full == stall_start_) return;  // the same wait goes on
    // The wait ended. Read after full_since: a drain is recorded first.
    const std::optional<Clock::time_point> drained = fifo_.last_drained();
    if (drained && *drained >= *stall_start_) {
      drained_at_ = *drained;
      stalled_for_ = std::chrono::duration_cast<std::chrono::milliseconds>(*drained - *stall_start_);
    }
    stall_start_.reset();
    return;
  }
  if (!full || now - *full < kStallAfter) return;
  stall_start_ = *full;
  // From the start of the wait: what it has cost so far belongs to it.
  at_stall_ = losses_ ? losses_(*full) : OutputLosses{};
  log_event(LogLevel::warn, "fifo.reader_stalled", {{"path", path_}, {"waited_ms", milliseconds(now - *full)}});
}

std::uint64_t frame_periods_waited(std::chrono::nanoseconds waited, int fps) noexcept {
  if (fps < 1 || waited.count() <= 0) return 0;
  return static_cast<std::uint64_t>(waited.count() * fps / 1'000'000'000);
}

void OutputWaitPeriods::begin(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  since_ = now;
}

void OutputWaitPeriods::end(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (since_) done_ += frame_periods_waited(now - *since_, fps_);
  since_.reset();
}

std::uint64_t OutputWaitPeriods::count(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_ + (since_ && now > *since_ ? frame_periods_waited(now - *since_, fps_) : 0);
}

}  // namespace zel
