// The termination request shared by every wait loop in the program.
#pragma once

#include <atomic>

namespace zel {

// 0 until SIGINT or SIGTERM arrives, then that signal's number; never reset.
// Written only by the signal handler; every wait polls it at least every 200 ms.
// The waits run on several threads (the FIFO writer's inside the pacer and the
// audio loop), so it is an atomic: a volatile sig_atomic_t is only safe
// between a handler and the thread it interrupted.
extern std::atomic<int> stop_signal;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into stop_signal");

// Set by the program itself when a run must stop for another reason (the
// screen cast ended): every wait then gives up as it does for a signal, so
// that a reader that does not read cannot hold up that stop either. Never
// reset; stop_signal stays 0.
extern std::atomic<bool> stop_wanted;
inline void request_stop() noexcept { stop_wanted.store(true); }

inline bool stop_requested() noexcept { return stop_signal.load() != 0 || stop_wanted.load(); }

}  // namespace zel
