// Arithmetic on interleaved signed 16-bit PCM shared by the audio capture
// (clipping count) and the AAC encoder (mono downmix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

// Samples equal to 32767 or -32768 among the first `count` samples.
std::uint64_t count_clipped_samples(const std::int16_t* samples, std::size_t count) noexcept;

// Appends one float per frame to `out`: the integer sum of the frame's
// `channels` samples divided by `channels` (in single precision) and by 32768,
// so every value lies in [-1, 1). `channels` below 1 counts as 1.
void append_mono_downmix(const std::int16_t* samples, std::size_t frames, int channels, std::vector<float>& out);

}  // namespace zel
