/*
 * Frees PipeWire objects through their own release calls, holds a thread loop's lock for a scope,
 * and names stream states.
 */
#include "video/pipewire_handles.h"

#include <pipewire/pipewire.h>

namespace zel {

void PwThreadLoopDeleter::operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
void PwContextDeleter::operator()(pw_context* context) const { pw_context_destroy(context); }
// A core has no destroy call; disconnecting also frees it, so this must run before its context is
// destroyed.
void PwCoreDeleter::operator()(pw_core* core) const { pw_core_disconnect(core); }
void PwStreamDeleter::operator()(pw_stream* stream) const { pw_stream_destroy(stream); }

LoopLock::LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }

void LoopLock::unlock() noexcept {
  if (loop_ != nullptr) pw_thread_loop_unlock(loop_);
  // Clearing the pointer makes a second unlock do nothing, keeping lock and unlock calls paired.
  loop_ = nullptr;
}

const char* pipewire_stream_state_name(int state) {
  switch (state) {
    case PW_STREAM_STATE_ERROR: return "error";
    case PW_STREAM_STATE_UNCONNECTED: return "unconnected";
    case PW_STREAM_STATE_CONNECTING: return "connecting";
    case PW_STREAM_STATE_PAUSED: return "paused";
    case PW_STREAM_STATE_STREAMING: return "streaming";
    default: return "unknown";
  }
}

}  // namespace zel
