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

// A frame waiting for the pacer: when it came, and how long after the
// frame before it (0 for the first).
struct ArrivedFrame {
  SteadyTime arrived;
  std::chrono::nanoseconds since_previous{0};
};

// When the pacer delivers. A new frame goes out as soon as it arrives, but
// never sooner than one period after the delivery before it; while none
// comes, the last frame is repeated one period after the last delivery, so
// the output keeps the target rate either way.
//
// A source that sends at about the target rate (frames from 3 % further
// apart than a period to 25 % closer) would otherwise stay locked
// a period behind the moment a repeat slips in just before one of its
// frames: every later frame then waits out the throttle. So after a frame of
// such a source the first repeat waits a quarter period longer for the next
// one, and a frame of it that would be held back more than half a period is
// passed over for the next, which is then delivered as it arrives. Getting
// in step costs the output that one delivery.
class PacerSchedule {
 public:
  PacerSchedule(std::chrono::nanoseconds period, SteadyTime start) noexcept : period_(period), next_(start + period) {}

  // The time of the next delivery: of the waiting frame, when there is one,
  // else of a repeat.
  SteadyTime due(const std::optional<ArrivedFrame>& fresh) const noexcept;

  // After the delivery that was due at `due`, made at `now` (of a new frame,
  // or a repeat). A delivery more than a period late moves the schedule on
  // from `now` instead of catching up.
  void delivered(SteadyTime due, SteadyTime now, const std::optional<ArrivedFrame>& fresh) noexcept;
  // A tick that had nothing to deliver yet (no frame so far).
  void idle(SteadyTime due, SteadyTime now) noexcept;

 private:
  bool at_about_the_rate(const ArrivedFrame& frame) const noexcept;

  std::chrono::nanoseconds period_;
  SteadyTime next_;  // nothing is delivered before this
  bool delivered_any_ = false;
  std::chrono::nanoseconds repeat_grace_{0};
};

// Direct delivery: whether the throttle drops a frame arriving at `now`.
// `last_delivery` is SteadyTime{} until the first delivery.
bool throttle_drops(bool throttle_enabled, SteadyTime last_delivery, SteadyTime now,
                    std::chrono::nanoseconds period) noexcept;

}  // namespace zel
