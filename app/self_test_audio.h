// The "audio-probe" self-test: capture a PipeWire node for five seconds and
// encode it to AAC.
#pragma once

#include "app/cli.h"

namespace zel {

// Exit status: 0 when the probe passed, 6 on any failure.
int run_audio_probe_self_test(const CliOptions& options);

}  // namespace zel
