// The "mutter-probe" self-test: Mutter's ScreenCast service answers and lists monitors.
#pragma once

#include "base/exit_status.h"

namespace zel {

// success when the probe passed, self_test_failed on any failure.
ExitStatus run_mutter_probe_self_test();

}  // namespace zel
