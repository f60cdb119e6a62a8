// Self-test mode (--self-test TARGET).
#pragma once

#include <string>

#include "app/cli.h"

namespace zel {

// Exit status: 0 passed; 5 token-store or mutter-probe failure or unknown
// target; 6 audio-probe failure.
int run_self_test(const CliOptions& options);

// The token-store target with its temporary-file template; exposed for tests.
int run_token_store_self_test(const std::string& path_template = "/tmp/zel_restore_test_XXXXXX");

}  // namespace zel
