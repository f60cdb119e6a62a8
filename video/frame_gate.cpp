#include "video/frame_gate.h"

#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/environment.h"

namespace zel {

GateSettings read_gate_settings() noexcept {
  GateSettings settings;
  settings.keepalive_enabled = !env_switch("QUORVAN_KEEPALIVE_DISABLE");
  settings.throttle_enabled = !env_switch("QUORVAN_THROTTLE_DISABLE");
  MotionSettings& motion = settings.motion;
  // The lower bounds keep the grid from being empty and the thresholds from being met by unchanged
  // samples.
  motion.columns = std::max(8, env_int("QUORVAN_MOTION_COLS", 160));
  motion.rows = std::max(8, env_int("QUORVAN_MOTION_ROWS", 90));
  motion.pixel_difference = std::max(1, env_int("QUORVAN_MOTION_PIXDIFF", 24));
  motion.changed_samples = std::max(1, env_int("QUORVAN_MOTION_MINCHANGED", 3));
  return settings;
}

const GateSettings& gate_settings() noexcept {
  // Read once, so later environment changes have no effect.
  static const GateSettings settings = read_gate_settings();
  return settings;
}

bool MotionDetector::detect_motion(const void* data, std::size_t size, std::size_t stride, const VideoFormat& format) {
  const auto width = static_cast<long long>(static_cast<int>(format.width));
  const auto height = static_cast<long long>(static_cast<int>(format.height));
  // size 0: a buffer without a picture (KWin sends them when only the cursor
  // moved); sampled as zeros it would read as motion twice, to and from it.
  if (width <= 0 || height <= 0 || stride == 0 || data == nullptr || size == 0) return false;

  const long long columns = std::min<long long>(settings_.columns, width);
  const long long rows = std::min<long long>(settings_.rows, height);
  const bool luma = format.spa_format == SPA_VIDEO_FORMAT_NV12;  // plane 0 is luma
  const std::size_t step = luma ? 1 : 4;
  const std::size_t offset = luma ? 0 : 1;

  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The two grids swap roles every frame; their storage is allocated once
  // (again only when a larger frame needs more samples).
  const bool comparable = !previous_.empty() && previous_.size() == static_cast<std::size_t>(columns * rows);
  current_.resize(static_cast<std::size_t>(columns * rows));
  std::size_t i = 0;
  for (long long r = 0; r < rows; ++r) {
    const auto y = static_cast<std::size_t>((r * height) / rows);
    for (long long c = 0; c < columns; ++c) {
      const auto x = static_cast<std::size_t>((c * width) / columns);
      const std::size_t position = y * stride + x * step + offset;
      current_[i++] = position < size ? bytes[position] : 0;
    }
  }

  bool motion = false;
  if (comparable) {
    int changed = 0;
    for (std::size_t k = 0; k < current_.size() && !motion; ++k) {
      if (std::abs(int{current_[k]} - int{previous_[k]}) >= settings_.pixel_difference) {
        motion = ++changed >= settings_.changed_samples;
      }
    }
  }
  previous_.swap(current_);
  return motion;
}

std::chrono::nanoseconds frame_period(int fps) noexcept {
  // Above 10^9 fps the quotient is 0, and a zero period would spin the pacer.
  return std::chrono::nanoseconds(std::max(1LL, 1000000000LL / std::max(1, fps)));
}

SteadyTime advance_deadline(SteadyTime deadline, SteadyTime now, std::chrono::nanoseconds period) noexcept {
  const SteadyTime next = deadline + period;
  // With a period of 10 and a deadline of 100, now 105 gives 110, but now 125 gives 135: missed
  // periods are skipped.
  return now > next ? now + period : next;
}

SteadyTime PacerSchedule::due(bool fresh_waiting) const noexcept {
  // Once this slot has had its delivery, the next slot is the one in question.
  const SteadyTime end = slot_used_ ? slot_end_ + period_ : slot_end_;
  if (!fresh_waiting) return std::max(end, earliest_);
  return std::max(end - period_, earliest_);
}

std::uint64_t PacerSchedule::delivered(SteadyTime now) noexcept {
  std::uint64_t missed = 0;
  if (slot_used_) slot_end_ += period_;
  if (!delivered_once_) {
    if (now > slot_end_) slot_end_ = now;
  } else if (now > slot_end_ + period_) {
    // Whole periods on, to the slot that `now` falls in: its own slot and
    // those after it went empty. The next slot starts after `now`, so no
    // burst follows to fill the past ones.
    const auto periods = static_cast<std::uint64_t>((now - slot_end_ - std::chrono::nanoseconds(1)) / period_) + 1;
    slot_end_ += static_cast<std::int64_t>(periods) * period_;
    missed = periods;
  }
  slot_used_ = true;
  delivered_once_ = true;
  earliest_ = now + period_ / 2;
  return missed;
}

void PacerSchedule::idle(SteadyTime now) noexcept {
  if (slot_used_) slot_end_ += period_;
  if (now > slot_end_) slot_end_ = now;
  slot_used_ = true;
}

PacerRateWatch::Verdict PacerRateWatch::delivered(SteadyTime now, std::uint64_t missed) noexcept {
  Verdict verdict;
  if (!warm_up_end_) {
    warm_up_end_ = now + kWarmUp;
    return verdict;
  }
  if (now < *warm_up_end_) return verdict;
  if (!window_start_) {
    window_start_ = now;
    window_deliveries_ = 0;
    window_missed_ = 0;
    return verdict;
  }
  ++window_deliveries_;
  window_missed_ += missed;
  const auto length = now - *window_start_;
  if (length < kWindow) return verdict;

  const auto periods = static_cast<std::uint64_t>(std::chrono::duration<double>(length).count() * fps_);
  const bool lagging = window_missed_ >= 3 && window_missed_ * 50 > periods;
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(length);
  if (!episode_start_ && lagging) {
    episode_start_ = *window_start_;
    episode_missed_ = window_missed_;
    verdict.behind = Behind{static_cast<double>(window_deliveries_) / std::chrono::duration<double>(length).count(),
                            window_missed_, window_ms};
  } else if (episode_start_ && window_missed_ == 0) {
    verdict.caught_up = CaughtUp{
        std::chrono::duration_cast<std::chrono::milliseconds>(*window_start_ - *episode_start_), episode_missed_};
    episode_start_.reset();
  } else if (episode_start_) {
    episode_missed_ += window_missed_;
  }
  window_start_ = now;
  window_deliveries_ = 0;
  window_missed_ = 0;
  return verdict;
}

bool throttle_drops(bool throttle_enabled, SteadyTime last_delivery, SteadyTime now,
                    std::chrono::nanoseconds period) noexcept {
  // A zero time means nothing was delivered yet, so the first frame passes.
  return throttle_enabled && last_delivery != SteadyTime{} && now - last_delivery < period;
}

}  // namespace zel
