// The pieces of the frame gate that need no PipeWire: its settings (the
// program's read from the environment once per process), the motion
// detector, the frame period and the throttle of direct delivery.
// PipewireConsumer puts them together with its Pacer (video/pacer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Direct delivery: whether the throttle drops a frame arriving at `now`.
// `last_delivery` is SteadyTime{} until the first delivery.
bool throttle_drops(bool throttle_enabled, SteadyTime last_delivery, SteadyTime now,
                    std::chrono::nanoseconds period) noexcept;

}  // namespace zel
