// Tells the supervisor when a screen cast that reached "streaming" sends no
// frame: a compositor that sends frames only on damage (xdg-desktop-portal-wlr
// on a still screen) may send none until something on the screen changes, and
// the reader meanwhile gets not one byte. Polled from the capture main loop.
//
//   FirstFrameWatch watch("portal", node_id);
//   ... every 100 ms: watch.poll(now, consumer.state_name(), stats.frames_received);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zel {

class FirstFrameWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // No frame this long after the stream first reached "streaming".
  static constexpr std::chrono::milliseconds kNoFramesAfter{5000};

  FirstFrameWatch(std::string backend, std::uint32_t node_id);

  // `state` is the stream's state name, `frames_received` the consumer's
  // counter. Emits capture.no_frames once kNoFramesAfter has passed since
  // the first look that saw "streaming" without a frame, and, after it,
  // capture.first_frame at the first look that sees one.
  void poll(Clock::time_point now, const std::string& state, std::uint64_t frames_received);

 private:
  std::string backend_;
  std::uint32_t node_id_;
  std::optional<Clock::time_point> streaming_since_;
  bool reported_missing_ = false;
  bool done_ = false;
};

}  // namespace zel
