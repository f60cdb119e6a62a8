#include "app/probe.h"

namespace zel {

int run_probe(const CliOptions&) {
  log_event(LogLevel::error, "probe.not_available", {{"hint", "probe mode is not built yet"}});
  return 2;
}

}  // namespace zel
