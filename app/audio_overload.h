// Tells from the audio capture's cumulative counters whether the input has
// clipped too often since the last look.
#pragma once

#include <cstdint>
#include <optional>

namespace zel {

struct AudioOverload {
  std::uint64_t clipped_samples = 0;  // single samples, all channels
  std::uint64_t total_samples = 0;    // sample frames
  double percent = 0.0;
};

class AudioOverloadCheck {
 public:
  // 0.1 per cent of the new sample frames clipped is too loud.
  static constexpr double kThreshold = 0.001;

  // Takes the cumulative counts; an overload when the new clipped samples
  // reach the threshold. No new frames: no verdict.
  std::optional<AudioOverload> update(std::uint64_t samples_received, std::uint64_t samples_clipped) noexcept {
    std::optional<AudioOverload> verdict;
    if (samples_received != last_samples_) {
      const std::uint64_t clipped = samples_clipped - last_clipped_;
      const std::uint64_t total = samples_received - last_samples_;
      const double ratio = static_cast<double>(clipped) / static_cast<double>(total);
      if (ratio >= kThreshold) verdict = AudioOverload{clipped, total, ratio * 100.0};
    }
    last_samples_ = samples_received;
    last_clipped_ = samples_clipped;
    return verdict;
  }

 private:
  std::uint64_t last_samples_ = 0;
  std::uint64_t last_clipped_ = 0;
};

}  // namespace zel
