/*
 * Wraps the life of one PipeWire input stream and forwards its C events to a PipewireStreamEvents
 * object. The calls build on each other: loop, context, core, stream, then connect_stream, each
 * using the handle made before it. Once start_loop has succeeded, the setup calls need the loop
 * lock, which the caller takes, as nothing here locks. stop ends the loop thread first and then
 * releases the handles in reverse order, after which create_loop can begin again.
 */
#include "base/pipewire_stream_client.h"

#include <pipewire/pipewire.h>

#include <mutex>

namespace zel {

// call_once makes concurrent first callers wait until pw_init has finished, and later calls cost
// almost nothing.
void init_pipewire() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const char* stream_state_name(int state) noexcept {
  // Outside its range PipeWire answers "invalid-state"; our events have
  // always said "unknown".
  if (state < PW_STREAM_STATE_ERROR || state > PW_STREAM_STATE_STREAMING) return "unknown";
  return pw_stream_state_as_string(static_cast<pw_stream_state>(state));
}

// From PipeWire's C events into the user's.
struct StreamTrampolines {
  // data is the this pointer that create_stream registers with the listener, so the client must
  // not move or die while the stream exists.
  static PipewireStreamClient& client(void* data) { return *static_cast<PipewireStreamClient*>(data); }
  static void state_changed(void* data, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
    client(data).events_.on_state_changed(old_state, new_state, error);
  }
  static void param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    client(data).events_.on_param_changed(id, param);
  }
  static void add_buffer(void* data, pw_buffer* buffer) { client(data).events_.on_add_buffer(buffer); }
  static void remove_buffer(void* data, pw_buffer* buffer) { client(data).events_.on_remove_buffer(buffer); }
  static void process(void* data) {
    PipewireStreamClient& self = client(data);
    // Drops buffers that arrive once stop has begun, while state changes still get through.
    if (self.stopping_) return;
    self.events_.on_process();
  }
};

namespace {

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = &StreamTrampolines::state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = &StreamTrampolines::param_changed,
    .add_buffer = &StreamTrampolines::add_buffer,
    .remove_buffer = &StreamTrampolines::remove_buffer,
    .process = &StreamTrampolines::process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

}  // namespace

bool PipewireStreamClient::create_loop(const char* name) noexcept {
  init_pipewire();
  // Undoes an earlier stop; otherwise process events of the new stream would be dropped.
  stopping_ = false;
  thread_loop_.reset(pw_thread_loop_new(name, nullptr));
  return thread_loop_ != nullptr;
}

int PipewireStreamClient::start_loop() noexcept {
  const int result = pw_thread_loop_start(thread_loop_.get());
  if (result < 0) return result;
  // Set only on success, so stop does not try to join a thread that never started.
  loop_started_ = true;
  return 0;
}

bool PipewireStreamClient::create_context(pw_properties* properties) noexcept {
  context_.reset(pw_context_new(pw_thread_loop_get_loop(thread_loop_.get()), properties, 0));
  return context_ != nullptr;
}

bool PipewireStreamClient::connect_core() noexcept {
  core_.reset(pw_context_connect(context_.get(), nullptr, 0));
  return core_ != nullptr;
}

bool PipewireStreamClient::connect_core(UniqueFd fd) noexcept {
  core_.reset(pw_context_connect_fd(context_.get(), fd.get(), nullptr, 0));
  if (!core_) return false;
  (void)fd.release();  // the core closes it when it disconnects
  return true;
}

bool PipewireStreamClient::create_stream(const char* name, pw_properties* properties) noexcept {
  stream_.reset(pw_stream_new(core_.get(), name, properties));
  if (!stream_) return false;
  // The listener is added before the stream is connected, so the first state change is already
  // seen.
  pw_stream_add_listener(stream_.get(), &listener_, &kStreamEvents, this);
  return true;
}

int PipewireStreamClient::connect_stream(std::uint32_t target_id, std::uint32_t flags, const spa_pod** params,
                                         std::uint32_t param_count) noexcept {
  // INPUT is seen from this side: the stream receives data from the node.
  return pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, target_id, static_cast<pw_stream_flags>(flags), params,
                           param_count);
}

// Must be called without the loop lock and not from the loop thread, because it waits for that
// thread to finish. Repeated calls are harmless, as the flag and the null handles turn the steps
// into no-ops.
void PipewireStreamClient::stop() noexcept {
  stopping_ = true;
  if (loop_started_) {
    pw_thread_loop_stop(thread_loop_.get());
    loop_started_ = false;
  }
  // The loop thread is gone: nothing else touches these, so no lock. The
  // disconnect still reports its state change, on this thread.
  if (stream_) pw_stream_disconnect(stream_.get());
  stream_.reset();  // also unhooks the listener
  // Blanked so that the next create_stream registers a hook without stale links.
  listener_ = spa_hook{};
  // The core belongs to the context and the context uses the loop, so they go in this order.
  core_.reset();
  context_.reset();
  thread_loop_.reset();
}

}  // namespace zel
