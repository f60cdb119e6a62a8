/*
 * Ties each PipeWire object to the call that ends it, and the loop lock to a scope.
 */
#include "base/pipewire_handles.h"

#include <pipewire/pipewire.h>

namespace zel {

void PwThreadLoopDeleter::operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
void PwContextDeleter::operator()(pw_context* context) const { pw_context_destroy(context); }
void PwCoreDeleter::operator()(pw_core* core) const { pw_core_disconnect(core); }
void PwStreamDeleter::operator()(pw_stream* stream) const { pw_stream_destroy(stream); }

LoopLock::LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }

// Clearing the pointer makes a second call do nothing, so the destructor can follow an explicit
// unlock.
void LoopLock::unlock() noexcept {
  if (loop_ != nullptr) pw_thread_loop_unlock(loop_);
  loop_ = nullptr;
}

}  // namespace zel
