// Records one PipeWire audio node (a sink's monitor, that is what the speakers
// play, or a microphone) as interleaved signed 16-bit PCM on a PipeWire thread
// loop of its own ("zel-audio-loop") and hands every buffer to one callback.
//
//   AudioCapture capture;
//   capture.set_pcm_callback([](const std::int16_t* samples, std::size_t frames, int channels) { ... });
//   capture.connect({"alsa_output.pci.monitor", 48000, 2});   // "" = PipeWire's default node
//   ... capture.counters(c) ...
//   capture.stop();
//
// Before the stream is created the name is checked against PipeWire's
// registry (AudioTargetResolver): an unknown name, or ".monitor" on something
// that is not a sink, fails at once with an event listing the nodes that
// exist. "NAME.monitor" records the monitor of sink NAME. Failures are
// reported as events and by false results; nothing throws.
//
// The capture follows its node through PipeWire's registry. While the stream
// is linked to no node, or to a node of another name than the one asked for
// (a session manager that falls back to the default device, or moves the
// stream), nothing it delivers reaches the callback: the callback gets
// silence instead, as many frames as the real time that passes, so the
// track the callback builds stays continuous. audio.source_lost,
// audio.source_moved and audio.source_restored say so as it happens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_source_watch.h"
#include "audio/audio_target_resolver.h"
#include "base/pipewire_stream_client.h"

struct spa_pod;
struct spa_source;

namespace zel {

struct AudioCaptureConfig {
  std::string target;  // node name, may end in ".monitor"; empty = default capture node
  int rate = 48000;    // below 1 becomes 48000
  int channels = 2;    // below 1 becomes 2
};

struct AudioCaptureCounters {
  std::uint64_t buffers_received = 0;        // buffers handed to the callback
  std::uint64_t samples_received = 0;        // frames (one sample per channel) handed to the callback
  std::uint64_t process_without_buffer = 0;  // process events with nothing to dequeue
  std::uint64_t buffers_empty = 0;           // buffers without data, chunk or size
  std::uint64_t samples_clipped = 0;         // single samples (all channels) at full scale
  std::uint64_t samples_filled = 0;          // frames of silence handed to the callback while the node was gone
};

// Interleaved samples, the number of whole frames, the channel count. Runs on
// the audio loop thread; the samples are valid only during the call.
using PcmCallback = std::function<void(const std::int16_t* samples, std::size_t frames, int channels)>;

// The stream's name in PipeWire, and the node name it presents.
inline constexpr const char* kAudioStreamName = "quorvan-screencam-audio";

class AudioCapture final : private PipewireStreamEvents {
 public:
  // `scan_timeout`: how long connect waits for PipeWire to list its nodes.
  explicit AudioCapture(std::chrono::seconds scan_timeout = AudioTargetResolver::kDefaultScanTimeout) noexcept
      : resolver_(scan_timeout) {}
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Before connect (not synchronised with the loop thread). What the callback
  // throws is discarded.
  void set_pcm_callback(PcmCallback callback);

  // Starts the loop, connects to the user's PipeWire daemon, resolves the
  // target and asks for the stream to connect. True once the request is made;
  // buffers follow when PipeWire links the stream. A second connect needs a
  // stop in between, also after a failed connect.
  bool connect(const AudioCaptureConfig& config);

  // Joins the loop thread, destroys the stream and releases every PipeWire
  // object. Safe twice, and after a failed or without a connect. Must not be
  // called from the PCM callback.
  void stop();

  // Each counter read atomically; callable from any thread.
  void counters(AudioCaptureCounters& out) const;

  // What the target resolved to: the node the stream is linked to (empty for
  // the default node and after a failed connect) and whether the sink's
  // monitor is recorded.
  const std::string& resolved_target() const { return resolved_target_; }
  bool capture_sink() const { return capture_sink_; }
  // Of the negotiated format; 0 until PipeWire settled one.
  int negotiated_rate() const { return negotiated_rate_.load(); }
  int negotiated_channels() const { return negotiated_channels_.load(); }
  bool streaming() const { return streaming_.load(); }

 private:
  // The one format offered: S16LE at the requested rate and channel count.
  const spa_pod* build_format(std::uint8_t* buffer, std::size_t size) const;

  void on_state_changed(int old_state, int new_state, const char* error) override;
  void on_param_changed(std::uint32_t id, const spa_pod* param) override;
  void on_process() override;

  // All on the loop thread. Where the samples come from, and what that
  // means for the track.
  enum class SourcePhase { waiting, recording, lost };
  void evaluate_source(std::chrono::steady_clock::time_point now);
  void begin_outage(std::chrono::steady_clock::time_point now);
  void remember_source(const std::optional<AudioSourceNode>& source);
  void report_lost();
  void report_moved(const AudioSourceNode& source);
  void report_restored(std::chrono::steady_clock::time_point now);
  void fill_silence(std::chrono::steady_clock::time_point now);
  // The fill timer's handler; `data` is the capture.
  static void on_fill_tick(void* data, std::uint64_t expirations);
  // With the loop lock held (or the loop stopped).
  void release_source_watch() noexcept;

  std::string target_;
  int rate_ = 48000;
  int channels_ = 2;
  AudioTargetResolver resolver_;
  PipewireStreamClient client_{*this};
  PcmCallback pcm_callback_;
  std::atomic<std::uint64_t> buffers_received_{0};
  std::atomic<std::uint64_t> samples_received_{0};
  std::atomic<std::uint64_t> process_without_buffer_{0};
  std::atomic<std::uint64_t> buffers_empty_{0};
  std::atomic<std::uint64_t> samples_clipped_{0};
  std::atomic<std::uint64_t> samples_filled_{0};
  std::atomic<bool> streaming_{false};
  std::atomic<int> negotiated_channels_{0};
  std::atomic<int> negotiated_rate_{0};
  std::string resolved_target_;
  bool capture_sink_ = false;

  AudioSourceWatch source_watch_;
  spa_source* fill_timer_ = nullptr;
  std::vector<std::int16_t> silence_;
  SourcePhase phase_ = SourcePhase::waiting;
  bool stream_failed_ = false;
  bool lost_reported_ = false;
  std::uint32_t recorded_node_id_ = 0;
  std::string recorded_node_name_;
  std::uint32_t moved_reported_id_ = 0;
  bool moved_reported_ = false;
  std::chrono::steady_clock::time_point last_samples_at_{};
  std::chrono::steady_clock::time_point lost_at_{};
  std::chrono::steady_clock::time_point fill_origin_{};
  std::uint64_t fill_cursor_ = 0;    // frames due since fill_origin_, filled or given up
  std::uint64_t outage_filled_ = 0;  // frames of silence of this outage
};

}  // namespace zel
