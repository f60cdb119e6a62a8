// One monotonic origin per capture run from which both encoders count ticks
// at their own rates, and the audio timestamp continuity tracker.
#pragma once

#include <chrono>
#include <cstdint>

namespace zel {

// No lock: the origin is written once and read after. Single-starter rule:
// only one thread ever calls start(). With audio that is the capture run on
// the main thread, before the audio capture connects and before any frame
// can arrive; without audio it is the one thread that delivers frames (via
// H264Encoder::encode). Readers on other threads exist only after the start.
class MediaClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The first start fixes the origin; later calls do nothing.
  void start() noexcept;
  void start_at(TimePoint origin) noexcept;
  bool started() const noexcept { return started_; }
  TimePoint origin() const noexcept { return origin_; }

  // Whole ticks of `rate` per second between the origin and `now`;
  // 0 when not started or when rate <= 0.
  std::int64_t ticks(TimePoint now, int rate) const noexcept;

 private:
  TimePoint origin_{};
  bool started_ = false;
};

class SampleTimeline {
 public:
  SampleTimeline() { init(48000, 100); }

  void init(int rate, int tolerance_ms) noexcept;

  // Timestamp for a block of `duration` ticks whose clock-derived timestamp is
  // `candidate`: continuous while the clock agrees within the tolerance, a
  // forward jump (counted) when the clock runs ahead by more than that.
  std::int64_t next(std::int64_t candidate, std::int64_t duration) noexcept;

  int sample_rate() const noexcept { return sample_rate_; }
  std::int64_t tolerance() const noexcept { return tolerance_; }
  std::int64_t expected_next() const noexcept { return expected_next_; }
  std::int64_t resyncs() const noexcept { return resyncs_; }
  // Ticks the forward jumps left out: the length of the gaps in the track.
  std::int64_t skipped() const noexcept { return skipped_; }

 private:
  int sample_rate_ = 48000;
  std::int64_t tolerance_ = 4800;
  std::int64_t expected_next_ = 0;
  bool first_ = true;
  std::int64_t resyncs_ = 0;
  std::int64_t skipped_ = 0;
};

// The "av-clock" self-test scenario: a timeline fed by a clock that agrees,
// jitters, falls behind and jumps ahead once. Returns the resyncs it produced.
std::int64_t run_av_clock_scenario() noexcept;

}  // namespace zel
