// Program entry: parse, print help or version, configure the log, install the
// signal handling and run exactly one mode.
#pragma once

#include "base/exit_status.h"

namespace zel {

ExitStatus program_main(int argc, const char* const* argv);

// The handler installed for SIGINT and SIGTERM: stores the signal number.
void handle_termination_signal(int signo);

}  // namespace zel
