// The "audio-probe" self-test: capture a PipeWire node for five seconds and
// encode it to AAC.
#pragma once

#include "app/cli.h"
#include "base/exit_status.h"

namespace zel {

// success when the probe passed, audio_probe_failed on any failure.
ExitStatus run_audio_probe_self_test(const CliOptions& options);

}  // namespace zel
