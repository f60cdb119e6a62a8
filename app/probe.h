// Probe mode (--probe-only): is a Wayland session with a working portal here?
#pragma once

#include "app/cli.h"

namespace zel {

// Exit status: 0 when the probe passed, 2 on any failure.
int run_probe(const CliOptions& options);

}  // namespace zel
