// Capture mode: creates and wires every component, runs the main loop and
// shuts down in order.
#pragma once

#include <chrono>

#include "app/cli.h"
#include "base/exit_status.h"

namespace zel {

// What a run takes beside the command line. The defaults are the program's;
// tests pass others.
struct CaptureRunSettings {
  // How often the main loop reports capture.stats.
  std::chrono::milliseconds stats_period = std::chrono::seconds(5);
};

// success after a termination signal; screencast_ended when the desktop
// ended the screen cast; audio_or_muxer_setup_failed or capture_start_failed
// when start-up fails.
ExitStatus run_capture(const CliOptions& options, const CaptureRunSettings& settings = {});

}  // namespace zel
