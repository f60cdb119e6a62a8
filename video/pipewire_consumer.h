// Receives a screen-cast video stream from PipeWire and hands its frames to
// one callback, either paced to the target frame rate by a thread of its own
// (a fresh frame as it arrives, at most one a period, the last frame again
// in a period without one) or, with keepalive off
// in its GateSettings, directly on the PipeWire thread with a throttle.
// Paced frames are copied at most once: on a stream with buffers to spare the
// pacer reads the PipeWire buffer itself and gives it back once delivered.
//
//   PipewireConsumer consumer(gate_settings());
//   consumer.set_target_fps(10);
//   consumer.set_frame_callback([](const void* data, size_t size, size_t stride,
//                                  const VideoFormat& format) { ... });
//   consumer.connect_fd(std::move(portal_fd), node_id);   // or connect_default(node_id)
//   ... consumer.stats() ...
//   consumer.stop();
//
// Failures are reported as events and by false results; nothing throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/pipewire_stream_client.h"
#include "base/unique_fd.h"
#include "video/frame_gate.h"
#include "video/node_watch.h"
#include "video/video_format.h"

struct pw_buffer;
struct spa_pod;

namespace zel {

struct ConsumerStats {
  std::uint64_t frames_received = 0;
  std::uint64_t frames_dropped_no_buffer = 0;
  std::uint64_t frames_dropped_throttle = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t keepalive_emitted = 0;
  std::uint64_t motion_frames = 0;
  // Frame periods the pacer left without a delivery because it ran late
  // (see PacerSchedule), beside those the receiver counts itself.
  std::uint64_t frames_dropped_pacer_behind = 0;
};

class PipewireConsumer final : private PipewireStreamEvents {
 public:
  // The gate's mode and motion settings; the program passes gate_settings().
  explicit PipewireConsumer(const GateSettings& settings);
  ~PipewireConsumer();
  PipewireConsumer(const PipewireConsumer&) = delete;
  PipewireConsumer& operator=(const PipewireConsumer&) = delete;

  // Before connecting: the offered maximum frame rate and the pacing rate.
  // Values below 1 become 1.
  void set_target_fps(int fps);
  // Before connecting. The callback must not keep `data` after it returns;
  // what it throws is discarded.
  void set_frame_callback(FrameCallback callback);
  // Before connecting. When the pacer hands on the frame it delivered last
  // again, unchanged (a keepalive), it calls this instead of the frame
  // callback, so that the receiver can reuse what it made of that frame.
  // Without one the frame callback gets the same frame again.
  void set_repeat_callback(std::function<void()> callback);
  // Before connecting. The receiver's own running count of frame periods it
  // lost while a delivery to it waited (for its output): the pacer leaves
  // those out of frames_dropped_pacer_behind, so that no period is counted
  // twice.
  void set_receiver_losses(std::function<std::uint64_t()> losses);

  // Over a descriptor from the portal, which passes to the consumer (and on
  // to PipeWire); a refused or failed connect closes it. True once the stream
  // connect request is accepted; frames follow when PipeWire links the stream.
  bool connect_fd(UniqueFd fd, std::uint32_t node_id);
  // To the user's default PipeWire daemon.
  bool connect_default(std::uint32_t node_id);

  // Releases the pacer, the stream, core, context and thread loop. Safe twice
  // and without a connect. Must not be called from the frame callback.
  void stop();

  ConsumerStats stats() const;
  VideoFormat current_format() const;
  // "unconnected", "connecting", "paused", "streaming", "error" or "unknown";
  // keeps its last value after stop.
  std::string state_name() const;
  // True once PipeWire removed the node the stream was connected to: the
  // screen cast ended on the producer's side. Kept after stop.
  bool node_removed() const noexcept { return node_watch_.removed(); }
  // Buffers the stream has negotiated (0 before a format), and whether the
  // pacer holds the newest one in place of copying it: that needs at least
  // kMinBuffersToHold, or the producer runs short and frames are lost.
  std::uint32_t buffer_count() const noexcept { return buffer_count_.load(); }
  bool holds_buffers() const noexcept { return buffer_count() >= kMinBuffersToHold; }
  static constexpr std::uint32_t kMinBuffersToHold = 3;

 private:
  // Shared steps of both connects; each returns false after its failure event.
  bool start_loop();
  bool create_context();
  bool connect_stream(std::uint32_t node_id);

  void on_state_changed(int old_state, int new_state, const char* error) override;
  void on_param_changed(std::uint32_t id, const spa_pod* param) override;
  void on_add_buffer(pw_buffer* buffer) override;
  void on_remove_buffer(pw_buffer* buffer) override;
  void on_process() override;
  // True when the gate keeps `buffer` dequeued; otherwise the caller queues it.
  bool gate_frame(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride, const VideoFormat& format,
                  SteadyTime now);
  bool store_frame(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride,
                   const VideoFormat& format);
  void deliver(const void* data, std::size_t size, std::size_t stride, const VideoFormat& format) noexcept;
  void pacer_loop();
  void report_rate(const PacerRateWatch::Verdict& verdict, unsigned fps_asked);
  // One delivery; false when there was nothing to deliver (no frame yet).
  bool pacer_tick();
  void release_delivered_buffer();
  void return_replaced_buffers();
  void give_back_held_buffers();
  // Buffers read in full go back to the stream through here.
  void queue_buffer(pw_buffer* buffer) noexcept;

  const GateSettings settings_;
  PipewireStreamClient client_{*this};
  NodeRemovalWatch node_watch_;

  FrameCallback callback_;
  std::function<void()> repeat_callback_;
  std::function<std::uint64_t()> receiver_losses_;
  int target_fps_ = 10;

  mutable std::mutex format_mutex_;
  VideoFormat format_;
  mutable std::mutex state_mutex_;
  std::string state_name_ = "unconnected";

  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> frames_dropped_no_buffer_{0};
  std::atomic<std::uint64_t> frames_dropped_throttle_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> keepalive_emitted_{0};
  std::atomic<std::uint64_t> motion_frames_{0};
  std::atomic<std::uint64_t> frames_dropped_pacer_behind_{0};

  std::atomic<std::uint32_t> buffer_count_{0};

  // Frame gate. A frame in the slot is either a PipeWire buffer kept dequeued
  // (`buffer` set) or a copy in `bytes`; `data` is null when there is none.
  struct SlotFrame {
    pw_buffer* buffer = nullptr;
    std::vector<std::uint8_t> bytes;
    const void* data = nullptr;
    std::size_t size = 0;
    std::size_t stride = 0;
    VideoFormat format;
  };
  // Lock order: thread-loop lock, delivery mutex, slot mutex. The pacer holds
  // the delivery mutex while it reads `delivered_`, so whoever takes a buffer
  // away from it (remove_buffer) waits for the callback to return.
  std::mutex delivery_mutex_;
  std::mutex slot_mutex_;
  SlotFrame pending_;                      // newest frame, not yet delivered
  std::condition_variable frame_arrived_;  // with slot_mutex_: wakes the pacer for pending_ or stop
  SlotFrame delivered_;                    // delivered last; the pacer repeats it
  std::vector<pw_buffer*> to_return_;      // held buffers a newer frame replaced
  std::vector<std::uint8_t> copy_spare_;   // loop thread: the next copy goes here
  bool delivered_ok_ = false;              // pacer thread: the last delivery returned
  std::thread pacer_;
  std::atomic<bool> stop_requested_{false};
  SteadyTime last_delivery_{};
  MotionDetector motion_;
};

}  // namespace zel
