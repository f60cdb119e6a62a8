/*
 * Converts steady-clock time into ticks of a media rate and smooths such readings into block
 * timestamps. A clock reading is the candidate for SampleTimeline::next, which prefers its own
 * running sum of durations and follows the clock only when that is too far ahead.
 */
#include "encode/media_clock.h"

namespace zel {

void MediaClock::start() noexcept { start_at(std::chrono::steady_clock::now()); }

void MediaClock::start_at(TimePoint origin) noexcept {
  if (started_) return;
  origin_ = origin;
  started_ = true;
}

std::int64_t MediaClock::ticks(TimePoint now, int rate) const noexcept {
  if (rate <= 0 || !started_) return 0;
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count();
  // Multiplying first keeps the precision; the division then truncates. At 48000, 21333
  // microseconds give 1023 ticks, not 1024, an error the timeline's tolerance absorbs.
  return micros * rate / 1000000;
}

void SampleTimeline::init(int rate, int tolerance_ms) noexcept {
  sample_rate_ = rate > 0 ? rate : 48000;
  tolerance_ = static_cast<std::int64_t>(sample_rate_) * tolerance_ms / 1000;
  expected_next_ = 0;
  first_ = true;
  resyncs_ = 0;
  skipped_ = 0;
}

// A late clock never pulls the timeline back. With tolerance 4800 and 1024 expected, candidate
// 5824 still yields 1024, but 5825 is taken as it is and adds 4801 to skipped_.
std::int64_t SampleTimeline::next(std::int64_t candidate, std::int64_t duration) noexcept {
  std::int64_t taken = expected_next_;
  if (first_) {
    first_ = false;
    taken = candidate;
  } else if (candidate - expected_next_ > tolerance_) {
    skipped_ += candidate - expected_next_;
    taken = candidate;
    ++resyncs_;
  }
  expected_next_ = taken + duration;
  return taken;
}

std::int64_t run_av_clock_scenario() noexcept {
  // AAC-sized blocks at 48 kHz, timed by a clock started at a fixed origin.
  constexpr int kRate = 48000;
  constexpr std::int64_t kBlock = 1024;
  MediaClock clock;
  const MediaClock::TimePoint origin{};
  clock.start_at(origin);
  SampleTimeline timeline;
  timeline.init(kRate, 100);

  auto at_sample = [&](std::int64_t sample) { return origin + std::chrono::microseconds(sample * 1000000 / kRate); };
  std::int64_t delivered = 0;  // samples the capture has handed over
  auto push_block = [&](std::int64_t clock_offset_samples) {
    const std::int64_t candidate = clock.ticks(at_sample(delivered + clock_offset_samples), kRate);
    timeline.next(candidate, kBlock);
    delivered += kBlock;
  };

  for (int i = 0; i < 50; ++i) push_block(0);                     // clock and samples agree
  for (int i = 0; i < 50; ++i) push_block(i % 2 ? 2400 : -2400);  // jitter within 50 ms
  for (int i = 0; i < 20; ++i) push_block(-24000);                // clock behind by 0.5 s
  delivered += kRate / 2;                                         // 0.5 s of samples lost:
  for (int i = 0; i < 50; ++i) push_block(0);                     // one forward jump
  // Only the first block after the loss is over the 4800-tick tolerance, 24000 ahead, so the
  // result is 1.
  return timeline.resyncs();
}

}  // namespace zel
