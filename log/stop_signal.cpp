#include "log/stop_signal.h"

namespace zel {
volatile std::sig_atomic_t stop_signal = 0;
}  // namespace zel
