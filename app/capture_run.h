// Capture mode: creates and wires every component, runs the main loop and
// shuts down in order.
#pragma once

#include "app/cli.h"

namespace zel {

// Exit status: 0 normal end; 3 audio or muxer set-up failure; 4 any other
// start-up failure.
int run_capture(const CliOptions& options);

}  // namespace zel
