// The pieces of the frame gate that need no PipeWire: its settings (the
// program's read from the environment once per process), the motion
// detector, and the pacing and throttle arithmetic. PipewireConsumer puts
// them together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "video/video_format.h"

namespace zel {

struct MotionSettings {
  int columns = 160;          // QUORVAN_MOTION_COLS, at least 8
  int rows = 90;              // QUORVAN_MOTION_ROWS, at least 8
  int pixel_difference = 24;  // QUORVAN_MOTION_PIXDIFF, at least 1
  int changed_samples = 3;    // QUORVAN_MOTION_MINCHANGED, at least 1
};

struct GateSettings {
  bool keepalive_enabled = true;  // off with QUORVAN_KEEPALIVE_DISABLE
  bool throttle_enabled = true;   // off with QUORVAN_THROTTLE_DISABLE
  MotionSettings motion;
};

// Reads the QUORVAN_* variables now. The numbers follow std::stoi: leading
// blanks and a sign are allowed and reading stops at the first non-digit
// ("12x" is 12); unset, empty, digit-less or out-of-range values give the
// default.
GateSettings read_gate_settings() noexcept;

// The settings of this process: read on first use, then fixed.
const GateSettings& gate_settings() noexcept;

// Compares a coarse grid of samples of each frame with the previous frame's
// grid: green (byte 1 of 4-byte pixels) or NV12 luma.
class MotionDetector {
 public:
  explicit MotionDetector(MotionSettings settings) : settings_(settings) {}

  // True when at least changed_samples samples moved by pixel_difference or
  // more. The first frame and the first frame of a new size never count.
  // Frames without a size, stride or data are ignored and leave the grid.
  bool detect_motion(const void* data, std::size_t size, std::size_t stride, const VideoFormat& format);

 private:
  MotionSettings settings_;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> current_;  // reused storage for the next grid
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One frame period: 1 s / fps in whole nanoseconds, at least 1 ns (fps below
// 1 counts as 1).
std::chrono::nanoseconds frame_period(int fps) noexcept;

// The pacer's next tick after the one due at `deadline`: one period on, or,
// when `now` is already past that, one period after `now`, so that a late
// pacer never delivers a burst of frames to catch up.
SteadyTime advance_deadline(SteadyTime deadline, SteadyTime now, std::chrono::nanoseconds period) noexcept;

// When the pacer delivers. The output has one delivery per period, on a
// grid of slots one period long. Within its slot a new frame goes on as soon
// as it arrives, but not sooner than half a period after the delivery
// before; a slot that gets none ends with the last frame again. A screen-cast
// compositor held to the target rate sends about one frame a period, at a
// phase of its own and a little slower or faster than the pacer's clock:
// held to a whole period after the last delivery, such a source would lock
// to the grid and each of its frames could wait up to a period, or the output
// would fall to the source's rate.
//
// The grid never moves: a delivery up to one period after the end of its slot
// (a repeat a wake-up late, an encode that took a little long) still fills
// that slot, so small delays do not add up to a lower rate. A delivery later
// than that fills the slot it falls in, and its own slot and those passed
// over went without a delivery: delivered() counts them. Slots before the
// first delivery (no frame yet) are never counted.
class PacerSchedule {
 public:
  PacerSchedule(std::chrono::nanoseconds period, SteadyTime start) noexcept
      : period_(period), slot_end_(start + period) {}

  // With a new frame waiting: from when it may go (at once when that has
  // passed). With none: when the last frame is repeated.
  SteadyTime due(bool fresh_waiting) const noexcept;

  // A delivery (a new frame or a repeat) was made at `now`. Returns the slots
  // that passed without one since the delivery before.
  std::uint64_t delivered(SteadyTime now) noexcept;
  // A slot ended with nothing to deliver (no frame so far).
  void idle(SteadyTime now) noexcept;

 private:
  std::chrono::nanoseconds period_;
  SteadyTime slot_end_;  // of the slot of the last delivery once slot_used_
  bool slot_used_ = false;
  bool delivered_once_ = false;
  SteadyTime earliest_{};  // no delivery before this
};

// Whether the pacer holds its rate, judged by windows of at least one second
// from one second after the first delivery on (the first frames pay for the
// encoder's set-up once, which is no sign of a rate it cannot hold). A window
// in which more than 2 % of the periods (and at least three) went without a
// delivery through the pacer's own lateness starts an episode of falling
// behind; a stray stall of a period or two does not. The first window after
// it with none ends the episode.
class PacerRateWatch {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::chrono::seconds kWarmUp{1};

  struct Behind {
    double fps_achieved = 0;           // deliveries per second in the window
    std::uint64_t periods_missed = 0;  // in the window
    std::chrono::milliseconds window{0};
  };
  struct CaughtUp {
    std::chrono::milliseconds behind_for{0};  // from the episode's first window to the end of its last
    std::uint64_t periods_missed = 0;         // in the whole episode
  };
  struct Verdict {
    std::optional<Behind> behind;       // an episode begins
    std::optional<CaughtUp> caught_up;  // the episode ended
  };

  explicit PacerRateWatch(int fps) noexcept : fps_(fps < 1 ? 1 : fps) {}

  // A delivery at `now`, after `missed` slots that the pacer itself left
  // without one (periods a receiver counted as its own loss excluded).
  Verdict delivered(SteadyTime now, std::uint64_t missed) noexcept;
  bool behind() const noexcept { return episode_start_.has_value(); }

 private:
  int fps_;
  std::optional<SteadyTime> warm_up_end_;
  std::optional<SteadyTime> window_start_;
  std::uint64_t window_deliveries_ = 0;
  std::uint64_t window_missed_ = 0;
  std::optional<SteadyTime> episode_start_;
  std::uint64_t episode_missed_ = 0;
};

// Direct delivery: whether the throttle drops a frame arriving at `now`.
// `last_delivery` is SteadyTime{} until the first delivery.
bool throttle_drops(bool throttle_enabled, SteadyTime last_delivery, SteadyTime now,
                    std::chrono::nanoseconds period) noexcept;

}  // namespace zel
