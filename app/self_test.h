// Self-test mode (--self-test TARGET).
#pragma once

#include <string>

#include "app/cli.h"
#include "base/exit_status.h"

namespace zel {

// success when the target passed; self_test_failed for a failed token-store
// or mutter-probe target or an unknown one; audio_probe_failed for a failed
// audio-probe.
ExitStatus run_self_test(const CliOptions& options);

// The token-store target with its temporary-file template; exposed for tests.
ExitStatus run_token_store_self_test(const std::string& path_template = "/tmp/zel_restore_test_XXXXXX");

}  // namespace zel
