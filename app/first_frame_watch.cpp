#include "app/first_frame_watch.h"

#include <utility>

#include "log/event_log.h"

namespace zel {

FirstFrameWatch::FirstFrameWatch(std::string backend, std::uint32_t node_id)
    : backend_(std::move(backend)), node_id_(node_id) {}

void FirstFrameWatch::poll(Clock::time_point now, const std::string& state, std::uint64_t frames_received) {
  if (done_) return;
  if (frames_received > 0) {
    done_ = true;
    if (!reported_missing_) return;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *streaming_since_);
    log_event(
        LogLevel::info, "capture.first_frame",
        {{"backend", backend_}, {"node_id", node_id_}, {"waited_ms", static_cast<std::uint64_t>(waited.count())}});
    return;
  }
  if (!streaming_since_) {
    if (state == "streaming") streaming_since_ = now;
    return;
  }
  if (reported_missing_ || now - *streaming_since_ < kNoFramesAfter) return;
  reported_missing_ = true;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *streaming_since_);
  log_event(LogLevel::warn, "capture.no_frames",
            {{"backend", backend_}, {"node_id", node_id_}, {"waited_ms", static_cast<std::uint64_t>(waited.count())}});
}

}  // namespace zel
