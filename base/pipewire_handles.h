// Owners for the PipeWire objects a stream client holds, and the thread-loop
// lock as a scope guard.
//
//   PwThreadLoopPtr loop(pw_thread_loop_new("name", nullptr));
//   LoopLock lock(loop.get());   // unlocked at scope exit or by lock.unlock()
//
// Only declarations: including this header does not pull in PipeWire's own.
#pragma once

#include <memory>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace zel {

struct PwThreadLoopDeleter {
  void operator()(pw_thread_loop* loop) const;
};
struct PwContextDeleter {
  void operator()(pw_context* context) const;
};
struct PwCoreDeleter {
  void operator()(pw_core* core) const;
};
struct PwStreamDeleter {
  void operator()(pw_stream* stream) const;
};

using PwThreadLoopPtr = std::unique_ptr<pw_thread_loop, PwThreadLoopDeleter>;  // destroyed
using PwContextPtr = std::unique_ptr<pw_context, PwContextDeleter>;            // destroyed
using PwCorePtr = std::unique_ptr<pw_core, PwCoreDeleter>;                     // disconnected
using PwStreamPtr = std::unique_ptr<pw_stream, PwStreamDeleter>;               // destroyed

// Holds the thread-loop lock for a scope, so every early return unlocks.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop);
  ~LoopLock() { unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  void unlock() noexcept;

 private:
  pw_thread_loop* loop_;
};

}  // namespace zel
