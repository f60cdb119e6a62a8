// Capture mode: creates and wires every component, runs the main loop and
// shuts down in order.
#pragma once

#include <chrono>

#include "app/cli.h"

namespace zel {

// What a run takes beside the command line. The defaults are the program's;
// tests pass others.
struct CaptureRunSettings {
  // How often the main loop reports capture.stats.
  std::chrono::milliseconds stats_period = std::chrono::seconds(5);
};

// Exit status: 0 normal end; 3 audio or muxer set-up failure; 4 any other
// start-up failure.
int run_capture(const CliOptions& options, const CaptureRunSettings& settings = {});

}  // namespace zel
