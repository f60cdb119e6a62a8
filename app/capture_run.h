// Capture mode: creates and wires every component, runs the main loop and
// shuts down in order.
#pragma once

#include "app/cli.h"
#include "base/exit_status.h"

namespace zel {

// success at a normal end; audio_or_muxer_setup_failed or
// capture_start_failed when start-up fails.
ExitStatus run_capture(const CliOptions& options);

}  // namespace zel
