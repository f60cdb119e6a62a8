// Fixtures of the audio tests: generated PCM, a frequency estimate, ADTS
// framing of raw AAC packets (so that ffmpeg can decode them), and a PCM
// recorder for the capture's callback.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

// Interleaved sine at half scale, the same value in every channel.
inline std::vector<std::int16_t> sine_pcm(double frequency, std::size_t frames, int channels, int rate = 48000) {
  std::vector<std::int16_t> samples;
  samples.reserve(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = 16384.0 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
    for (int c = 0; c < channels; ++c) samples.push_back(static_cast<std::int16_t>(std::lround(value)));
  }
  return samples;
}

// The frequency of a tone in a mono signal, from the period between its
// rising crossings (leading silence, a stream not linked yet, counts none).
inline double estimate_frequency(const std::vector<std::int16_t>& mono, int rate = 48000) {
  // Rising crossings with hysteresis, so that codec noise in a gap of the
  // feed (a loaded machine lets the tone source underrun) adds none; the
  // median period then ignores the phase jumps around such gaps.
  constexpr int kThreshold = 64;
  std::vector<std::size_t> rises;
  bool below = false;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (mono[i] <= -kThreshold) {
      below = true;
    } else if (below && mono[i] >= kThreshold) {
      rises.push_back(i);
      below = false;
    }
  }
  if (rises.size() < 3 || rises.back() - rises.front() < static_cast<std::size_t>(rate / 10)) return 0.0;
  std::vector<std::size_t> periods;
  for (std::size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  // One median period is only whole samples: average the periods near it.
  const std::size_t median = periods[periods.size() / 2];
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t period : periods) {
    if (period + 1 >= median && period <= median + 1) {
      sum += static_cast<double>(period);
      ++count;
    }
  }
  return static_cast<double>(rate) * static_cast<double>(count) / sum;
}

// One raw AAC packet with the 7-byte ADTS header that the AudioSpecificConfig
// `asc` describes (object type, sampling frequency index, channel config).
inline std::string adts_frame(const std::uint8_t* asc, const std::uint8_t* data, std::size_t size) {
  const unsigned object_type = asc[0] >> 3;
  const unsigned frequency_index = ((asc[0] & 0x07u) << 1) | (asc[1] >> 7);
  const unsigned channel_config = (asc[1] >> 3) & 0x0Fu;
  const std::size_t length = size + 7;
  std::string frame(7, '\0');
  frame[0] = static_cast<char>(0xFF);
  frame[1] = static_cast<char>(0xF1);  // MPEG-4, layer 0, no CRC
  frame[2] = static_cast<char>(((object_type - 1) << 6) | (frequency_index << 2) | (channel_config >> 2));
  frame[3] = static_cast<char>(((channel_config & 3u) << 6) | (length >> 11));
  frame[4] = static_cast<char>((length >> 3) & 0xFFu);
  frame[5] = static_cast<char>(((length & 7u) << 5) | 0x1Fu);
  frame[6] = static_cast<char>(0xFC);
  frame.append(reinterpret_cast<const char*>(data), size);
  return frame;
}

// Collects the first channel of what a PCM callback receives, up to `limit`
// frames, and counts full-scale and near-full-scale samples of all channels.
class PcmRecorder {
 public:
  explicit PcmRecorder(std::size_t limit) : limit_(limit) {}

  void add(const std::int16_t* samples, std::size_t frames, int channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = channels;
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
      if (samples[i] == 32767 || samples[i] == -32768) ++full_scale_;
      if (samples[i] == 32766 || samples[i] == -32767) ++near_full_scale_;
    }
    for (std::size_t f = 0; f < frames && mono_.size() < limit_; ++f) {
      mono_.push_back(samples[f * static_cast<std::size_t>(channels)]);
    }
  }
  // Waits until `frames` frames that are not silence arrived.
  bool wait_for_signal(std::size_t frames, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t start = 0;
        while (start < mono_.size() && std::abs(mono_[start]) < 64) ++start;
        if (mono_.size() - start >= frames) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::int16_t> mono() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mono_;
  }
  int channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  std::uint64_t full_scale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return full_scale_;
  }
  std::uint64_t near_full_scale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return near_full_scale_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::vector<std::int16_t> mono_;
  int channels_ = 0;
  std::uint64_t full_scale_ = 0;
  std::uint64_t near_full_scale_ = 0;
};

}  // namespace zel::test
