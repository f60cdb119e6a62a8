// The termination request shared by every wait loop in the program.
#pragma once

#include <csignal>

namespace zel {

// 0 until SIGINT or SIGTERM arrives, then that signal's number; never reset.
// Written only by the signal handler; every wait polls it at least every 200 ms.
extern volatile std::sig_atomic_t stop_signal;

inline bool stop_requested() noexcept { return stop_signal != 0; }

}  // namespace zel
