#include "app/self_test_audio.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "audio/aac_encoder.h"
#include "audio/audio_capture.h"
#include "encode/media_clock.h"
#include "log/event_log.h"

namespace zel {
namespace {

constexpr int kSampleRate = 48000;
constexpr int kCaptureChannels = 2;
constexpr int kBitrateKbps = 64;
constexpr int kListenSeconds = 5;
constexpr std::uint64_t kExpectedSamples = 240000;  // 5 s at 48 kHz, per channel
constexpr std::uint64_t kMinSamples = 192000;
constexpr std::uint64_t kMaxSamples = 288000;
constexpr std::uint32_t kSignalThreshold = 200;         // peak magnitude of a real signal
constexpr std::uint64_t kExpectedEncodedBytes = 40000;  // 5 s at 64 kbit/s
constexpr std::uint64_t kMinEncodedBytes = 20000;
constexpr std::uint64_t kMaxEncodedBytes = 80000;

// The whole listening time, even when a signal interrupts the sleep.
void sleep_seconds(int seconds) {
  timespec request{seconds, 0};
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

void raise_peak(std::atomic<std::uint32_t>& peak, const std::int16_t* samples, std::size_t count) {
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto magnitude = static_cast<std::uint32_t>(std::abs(static_cast<int>(samples[i])));  // -32768 gives 32768
    if (magnitude > largest) largest = magnitude;
  }
  std::uint32_t seen = peak.load();
  while (largest > seen && !peak.compare_exchange_weak(seen, largest)) {
  }
}

// The probe reports its counts as signed integers.
std::int64_t as_integer(std::uint64_t count) {
  return count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(count);
}

}  // namespace

ExitStatus run_audio_probe_self_test(const CliOptions& options) {
  MediaClock clock;  // never started: timestamps follow the sample count
  auto encoder = std::make_unique<AacEncoder>();
  if (!encoder->init(AacEncoderConfig{kSampleRate, 1, kBitrateKbps}, &clock)) {
    log_event(LogLevel::error, "self_test.audio_probe.encoder_init_failed");
    return ExitStatus::audio_probe_failed;
  }
  std::atomic<std::uint64_t> encoded_bytes{0};
  encoder->set_packet_callback(
      [&encoded_bytes](const std::uint8_t*, std::size_t size, std::int64_t, std::int64_t) { encoded_bytes += size; });

  std::atomic<std::uint64_t> samples_per_channel{0};
  std::atomic<std::uint32_t> peak{0};
  auto capture = std::make_unique<AudioCapture>();
  AacEncoder* sink = encoder.get();
  capture->set_pcm_callback([&, sink](const std::int16_t* samples, std::size_t frames, int channels) {
    samples_per_channel += frames;
    sink->push_pcm(samples, frames, channels);
    raise_peak(peak, samples, frames * static_cast<std::size_t>(channels));
  });

  const std::string target = options.audio_source.value_or("");
  if (!capture->connect(AudioCaptureConfig{target, kSampleRate, kCaptureChannels})) {
    log_event(LogLevel::error, "self_test.audio_probe.connect_failed", {{"target", target}});
    return ExitStatus::audio_probe_failed;
  }
  sleep_seconds(kListenSeconds);

  AudioCaptureCounters captured;
  capture->counters(captured);
  capture->stop();
  encoder->flush();

  // PipeWire is a per-user daemon: run as another user (root under sudo, a
  // service account), the connection reaches that user's daemon, or one with
  // no nodes, and the stream never links, so nothing is counted at all.
  const std::uint64_t samples = samples_per_channel.load();
  if (samples < kMinSamples || samples > kMaxSamples) {
    log_event(LogLevel::error, "self_test.audio_probe.bad_sample_count",
              {{"samples_per_channel", as_integer(samples)},
               {"expected_around", as_integer(kExpectedSamples)},
               {"buffers", as_integer(captured.buffers_received)},
               {"empty", as_integer(captured.buffers_empty)},
               {"hint", "нулевой счёт обычно значит запуск не под тем пользователем — см. комментарий в коде"}});
    return ExitStatus::audio_probe_failed;
  }
  AacEncoderCounters encoded;
  encoder->counters(encoded);
  if (encoded.packets_emitted == 0) {
    log_event(LogLevel::error, "self_test.audio_probe.no_packets",
              {{"hint", "захват идёт, но энкодер молчит"}, {"samples_in", encoded.samples_pushed}});
    return ExitStatus::audio_probe_failed;
  }
  const std::uint32_t loudest = peak.load();
  const bool signal = loudest >= kSignalThreshold;
  const std::uint64_t bytes = encoded_bytes.load();
  if (signal && (bytes < kMinEncodedBytes || bytes > kMaxEncodedBytes)) {
    log_event(LogLevel::error, "self_test.audio_probe.bad_encoded_size",
              {{"bytes", as_integer(bytes)},
               {"peak", static_cast<std::int64_t>(loudest)},
               {"expected_around", as_integer(kExpectedEncodedBytes)}});
    return ExitStatus::audio_probe_failed;
  }
  log_event(LogLevel::info, "self_test.audio_probe.passed",
            {{"encoded_bytes", as_integer(bytes)},
             {"packets", as_integer(encoded.packets_emitted)},
             {"signal", signal},
             {"samples_per_channel", as_integer(samples)},
             {"buffers", as_integer(captured.buffers_received)},
             {"peak", static_cast<std::int64_t>(loudest)},
             {"target", target.empty() ? std::string("<default>") : target}});
  return ExitStatus::success;
}

}  // namespace zel
