// Probe mode (--probe-only): is a Wayland session with a working portal here?
#pragma once

#include "app/cli.h"
#include "base/exit_status.h"

namespace zel {

// success when the probe passed, probe_failed on any failure.
ExitStatus run_probe(const CliOptions& options);

}  // namespace zel
