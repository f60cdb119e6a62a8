/*
 * Works through interleaved 16-bit samples without keeping state: one function counts full-scale
 * values, the other averages the channels of each frame into a float.
 */
#include "audio/pcm_samples.h"

namespace zel {

std::uint64_t count_clipped_samples(const std::int16_t* samples, std::size_t count) noexcept {
  // A branch-free sum over a plain loop, which the compiler vectorises.
  std::uint64_t clipped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int16_t sample = samples[i];
    // Each comparison adds 0 or 1, and a sample cannot equal both limits, so it counts at most
    // once.
    clipped += static_cast<std::uint64_t>(sample == INT16_MAX) + static_cast<std::uint64_t>(sample == INT16_MIN);
  }
  return clipped;
}

void append_mono_downmix(const std::int16_t* samples, std::size_t frames, int channels, std::vector<float>& out) {
  const std::size_t stride = channels < 1 ? 1 : static_cast<std::size_t>(channels);
  const float divisor = static_cast<float>(stride);
  constexpr float kScale = 1.0f / 32768.0f;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::int16_t* first = samples + frame * stride;
    std::int64_t sum = 0;
    for (std::size_t channel = 0; channel < stride; ++channel) sum += first[channel];
    // Stereo samples 16384 and 0 sum to 16384, halve to 8192 and scale to 0.25. Summing in 64 bits
    // before dividing keeps loud channels from overflowing.
    out.push_back(static_cast<float>(sum) / divisor * kScale);
  }
}

}  // namespace zel
