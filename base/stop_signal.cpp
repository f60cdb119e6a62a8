#include "base/stop_signal.h"

namespace zel {
std::atomic<int> stop_signal{0};
}  // namespace zel
