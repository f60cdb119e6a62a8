/*
 * Defines the program's two shared stop flags, both initially unset.
 */
#include "base/stop_signal.h"

namespace zel {
std::atomic<int> stop_signal{0};
std::atomic<bool> stop_wanted{false};
}  // namespace zel
