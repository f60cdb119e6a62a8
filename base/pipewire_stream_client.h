// The PipeWire side every capture stream of this program shares: a thread
// loop of its own, a context, a core connection (to the user's default daemon
// or over a handed-out descriptor) and one input stream whose events go to a
// PipewireStreamEvents. What the stream carries (format, buffers, samples) is
// the user's business.
//
//   class Capture : PipewireStreamEvents { ... PipewireStreamClient client_{*this}; };
//   if (!client_.create_loop("zel-x-loop") || client_.start_loop() < 0) ...
//   LoopLock lock(client_.loop());
//   client_.create_context(nullptr); client_.connect_core();
//   client_.create_stream("name", props); client_.connect_stream(node, flags, params, 1);
//   lock.unlock();
//   ...
//   client_.stop();
//
// The lock discipline of PipeWire's own tools: every call into PipeWire from
// another thread holds the loop lock (LoopLock); the events run on the loop
// thread with the lock held. Each step returns false or PipeWire's negative
// result and reports nothing: the user names the failure in its own events.
#pragma once

#include <spa/utils/hook.h>

#include <atomic>
#include <cstdint>

#include "base/pipewire_handles.h"
#include "base/unique_fd.h"

struct pw_buffer;
struct pw_properties;
struct spa_pod;

namespace zel {

// `pw_init` for the process, once however many callers and threads ask.
void init_pipewire() noexcept;

// PipeWire's name of a stream state ("error", "unconnected", "connecting",
// "paused", "streaming" for -1 to 3); "unknown" for anything else.
const char* stream_state_name(int state) noexcept;

// What a stream tells its user, on the loop thread with the loop lock held.
class PipewireStreamEvents {
 public:
  virtual void on_state_changed(int old_state, int new_state, const char* error) = 0;
  virtual void on_param_changed(std::uint32_t id, const spa_pod* param) = 0;
  virtual void on_add_buffer(pw_buffer* /*buffer*/) {}
  virtual void on_remove_buffer(pw_buffer* /*buffer*/) {}
  // Not called any more once stop() began.
  virtual void on_process() = 0;

 protected:
  ~PipewireStreamEvents() = default;
};

class PipewireStreamClient {
 public:
  explicit PipewireStreamClient(PipewireStreamEvents& events) noexcept : events_(events) {}
  ~PipewireStreamClient() { stop(); }
  PipewireStreamClient(const PipewireStreamClient&) = delete;
  PipewireStreamClient& operator=(const PipewireStreamClient&) = delete;

  // Whether a loop exists: from create_loop, even a failed connect's, until stop.
  bool has_loop() const noexcept { return thread_loop_ != nullptr; }
  pw_thread_loop* loop() const noexcept { return thread_loop_.get(); }
  pw_core* core() const noexcept { return core_.get(); }
  pw_stream* stream() const noexcept { return stream_.get(); }

  // Initialises PipeWire and creates the thread loop; its thread gets `name`.
  bool create_loop(const char* name) noexcept;
  // 0, or PipeWire's negative result.
  int start_loop() noexcept;
  bool loop_started() const noexcept { return loop_started_; }

  // With the loop lock held from here on.
  // Takes `properties` (may be null), also on failure.
  bool create_context(pw_properties* properties) noexcept;
  bool connect_core() noexcept;
  // The descriptor passes to PipeWire's core on success and is closed on failure.
  bool connect_core(UniqueFd fd) noexcept;
  // Takes `properties`, also on failure; the stream's events go to the user.
  bool create_stream(const char* name, pw_properties* properties) noexcept;
  // An input stream from `target_id`; 0 or PipeWire's negative result.
  int connect_stream(std::uint32_t target_id, std::uint32_t flags, const spa_pod** params,
                     std::uint32_t param_count) noexcept;

  // Stops the loop thread first, so that no event it has queued runs on a
  // stream destroyed under it; then destroys stream, core, context and loop.
  // Safe twice and without a connect. Not from a stream event.
  void stop() noexcept;

 private:
  friend struct StreamTrampolines;

  PipewireStreamEvents& events_;
  PwThreadLoopPtr thread_loop_;
  PwContextPtr context_;
  PwCorePtr core_;
  PwStreamPtr stream_;
  // PipeWire points at it until the stream is destroyed.
  spa_hook listener_{};
  bool loop_started_ = false;
  // PipeWire may run a process call it had queued on the thread that
  // disconnects the stream, after the loop thread is gone.
  std::atomic<bool> stopping_{false};
};

}  // namespace zel
