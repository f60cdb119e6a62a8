// The "mutter-probe" self-test: Mutter's ScreenCast service answers and lists monitors.
#pragma once

namespace zel {

// Exit status: 0 when the probe passed, 5 on any failure.
int run_mutter_probe_self_test();

}  // namespace zel
